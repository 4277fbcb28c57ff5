#include "serve/respond.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "serve/tcp_stream.h"
#include "tag/tag_stamp.h"

namespace stubtool::serving {

namespace {

// The library's call once it is done with a response made over a Body.
void FreeBody(void* cls) { delete static_cast<Body*>(cls); }

uint64_t HeadSize(const ResponsePlan& plan, uint64_t body) {
  // Status line, Date, Content-Length and the blank line, about, plus ours.
  uint64_t size = 40 + 37 + 18 + std::to_string(body).size() + 2;
  for (const auto& header : plan.headers) size += header.first.size() + header.second.size() + 4;
  return size;
}

}  // namespace

MHD_Result Queue(Server* server, MHD_Connection* connection, Exchange* exchange, std::unique_ptr<Body> body,
                 bool close) {
  ResponsePlan& plan = body->plan;
  MHD_Response* response;
  if (!plan.text.empty()) {
    response = MHD_create_response_from_buffer(plan.text.size(), const_cast<char*>(plan.text.data()),
                                               MHD_RESPMEM_MUST_COPY);
    exchange->bytes = plan.text.size();
  } else if (plan.status == 304) {
    // 0.9.75 states Content-Length: 0 on a 304 whatever it is given (a
    // response of unknown size is worse: chunked, with a last chunk that a
    // client reads as the start of the next response). Caches ignore a
    // 304's length (RFC 9111, 4.3.4), and nginx in front answers clients
    // with 304s of its own.
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    // The library copies the iovecs: a fixed array does, no allocation.
    MHD_IoVec iov[tag::kMaxStampPieces];
    const size_t count = std::min(plan.body.size(), std::size(iov));
    for (size_t i = 0; i < count; ++i) iov[i] = MHD_IoVec{plan.body[i].bytes, plan.body[i].size};
    exchange->bytes = plan.body_size;
    Body* owned = body.get();
    response = MHD_create_response_from_iovec(iov, static_cast<unsigned>(count), &FreeBody, owned);
    if (response != nullptr) (void)body.release();  // the response owns it now
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& header : plan.headers)
    MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  if (close || exchange->close || server->draining.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  exchange->status = plan.status;
  if (exchange->method == MHD_HTTP_METHOD_HEAD) exchange->bytes = 0;
  exchange->head_bytes = HeadSize(plan, exchange->bytes);
  // What the client has acknowledged before this answer: a body cut short
  // is logged with what it acknowledged since. Nothing to measure without one.
  if (exchange->bytes != 0 && exchange->link != nullptr) {
    uint64_t received = 0;
    exchange->measured = TcpCounts(exchange->link->fd, &received, &exchange->acked_at_head);
  }
  if (server->metrics != nullptr && exchange->arrived != Clock::time_point{}) {
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - exchange->arrived);
    server->metrics->CountFirstByte(static_cast<uint64_t>(waited.count()));
  }
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(plan.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace stubtool::serving
