/*
 * Runs a second, small libmicrohttpd daemon that answers only GET or HEAD /metrics with the
 * rendered page. The static callbacks in MetricsCallbacks receive the listener as their argument
 * and route each connection through its ConnectionGuard: Admit on arrival, Changed to register and
 * free a GuardedConnection per socket, HeadDone once a request's head is in, and HeadBegins when a
 * response ends. Start must set render_ and guard_ before the daemon starts, because the callbacks
 * may fire at once.
 */
#include "serve/metrics_listener.h"

#include <microhttpd.h>

#include <cstring>

#include "serve/metrics.h"

namespace stubtool {

// The library's callbacks, with the listener as their argument.
struct MetricsCallbacks {
  static MetricsListener* Of(void* cls) { return static_cast<MetricsListener*>(cls); }

  static GuardedConnection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // Yields null when the library reports no info or no context was stored; callers then skip the
    // guard.
    return info == nullptr ? nullptr : static_cast<GuardedConnection*>(info->socket_context);
  }

  static MHD_Result Admit(void* cls, const sockaddr* address, socklen_t) {
    return Of(cls)->guard_->Admit(address) ? MHD_YES : MHD_NO;
  }

  static void Changed(void* cls, MHD_Connection* connection, void** socket_context,
                      MHD_ConnectionNotificationCode code) {
    ConnectionGuard& guard = *Of(cls)->guard_;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Owned through the library's socket context until the closing notification deletes it.
      auto* guarded = new GuardedConnection;
      const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      guarded->client = ClientKey(address == nullptr ? nullptr : address->client_addr);
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      guard.Opened(guarded, fd == nullptr ? -1 : fd->connect_fd);
      *socket_context = guarded;
      return;
    }
    auto* guarded = static_cast<GuardedConnection*>(*socket_context);
    // A close without a matching start stored nothing, so there is nothing to release.
    if (guarded == nullptr) return;
    guard.Closed(guarded);
    delete guarded;
    *socket_context = nullptr;
  }

  // A response has ended: the next head's deadline starts.
  static void Completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    if (GuardedConnection* guarded = ConnectionOf(connection)) Of(cls)->guard_->HeadBegins(guarded);
  }

  static MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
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

  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, size_t* upload_size, void** context) {
    // Only its address is used, to mark the request as seen after the first call; its value is
    // never read.
    static int seen;
    bool allowed = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // As on the main listener: a GET is answered once the whole request is
    // in, any other method at once, its body unread.
    if (*context == nullptr) {
      *context = &seen;
      if (GuardedConnection* guarded = ConnectionOf(connection)) Of(cls)->guard_->HeadDone(guarded);
      if (allowed) return MHD_YES;
    } else if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const char* plain = "text/plain; charset=utf-8";
    if (!allowed) return Reply(connection, 405, "only GET and HEAD are served\n", plain);
    if (std::strcmp(url, "/metrics") != 0) return Reply(connection, 404, "no such page\n", plain);
    return Reply(connection, 200, Of(cls)->render_(), kMetricsContentType);
  }
};

bool MetricsListener::Start(UniqueFd listener, Render render, ConnectionGuard::Limits limits) {
  render_ = std::move(render);
  limits.max_connections = kConnections;
  // With 16 connections the head budget is 16 × 32 KiB = 512 KiB.
  limits.head_budget = uint64_t{kConnections} * 32 * 1024;  // the library's pool per connection, 32 KiB
  guard_ = std::make_unique<ConnectionGuard>(limits);
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, &MetricsCallbacks::Admit, this, &MetricsCallbacks::Answer,
      this, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT, kConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_NOTIFY_CONNECTION, &MetricsCallbacks::Changed, this,
      MHD_OPTION_NOTIFY_COMPLETED, &MetricsCallbacks::Completed, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return false;
  // Released only after success: if the daemon fails to start, the UniqueFd still owns the socket.
  listener.Release();  // the library's now
  return true;
}

void MetricsListener::Sweep() {
  if (guard_ != nullptr) guard_->Sweep();
}

// Stopping the daemon ends its thread before guard_ and render_ are destroyed, because member
// destructors run after this body.
MetricsListener::~MetricsListener() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace stubtool
