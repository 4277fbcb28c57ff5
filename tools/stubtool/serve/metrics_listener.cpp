#include "serve/metrics_listener.h"

#include <microhttpd.h>

#include <cstring>

#include "serve/metrics.h"

namespace stubtool {
namespace {

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** context) {
  static int seen;
  bool allowed = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  // As on the main listener: a GET is answered once the whole request is
  // in, any other method at once, its body unread.
  if (*context == nullptr) {
    *context = &seen;
    if (allowed) return MHD_YES;
  } else if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  const char* plain = "text/plain; charset=utf-8";
  if (!allowed) return Reply(connection, 405, "only GET and HEAD are served\n", plain);
  if (std::strcmp(url, "/metrics") != 0) return Reply(connection, 404, "no such page\n", plain);
  return Reply(connection, 200, (*static_cast<MetricsListener::Render*>(cls))(), kMetricsContentType);
}

}  // namespace

bool MetricsListener::Start(UniqueFd listener, Render render) {
  render_ = std::move(render);
  daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &Answer,
                             &render_, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT, 16u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon_ == nullptr) return false;
  listener.Release();  // the library's now
  return true;
}

MetricsListener::~MetricsListener() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace stubtool
