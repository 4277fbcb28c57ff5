// The HTTP library's own floor for a small answer: libmicrohttpd started
// with the flags and limits stubtool serve uses, answering every request
// with one 304 made once (an entity tag and nothing else), so no work of
// ours is left in it. The serving benchmark loads it beside nginx: a rate
// under nginx's here is the library's, not ours.
//
// usage: serve_floor PORT [MEMORY]
#include <microhttpd.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <thread>

namespace {

MHD_Response* g_not_modified = nullptr;

MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*, size_t*,
                  void** context) {
  if (*context == nullptr) {  // the head is in; answered on the second call, as serve does
    *context = connection;
    return MHD_YES;
  }
  return MHD_queue_response(connection, MHD_HTTP_NOT_MODIFIED, g_not_modified);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: serve_floor PORT [MEMORY]\n");
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const size_t memory = argc > 2 ? static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)) : 16384;
  g_not_modified = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(g_not_modified, "ETag", "\"0123456789abcdef0123456789abcdef-0123456789abcdef0123456789abcdef\"");
  const unsigned threads = std::thread::hardware_concurrency();
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, static_cast<uint16_t>(port), nullptr,
      nullptr, &Answer, nullptr, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 2000 * threads,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
  if (daemon == nullptr) return 1;
  std::printf("listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  for (;;) pause();
}
