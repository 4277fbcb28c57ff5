#include "serve/connection_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

#include "serve/delivery_watch.h"
#include "serve/tcp_stream.h"

namespace stubtool::serving {

namespace {

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "-";
  if (info == nullptr || info->client_addr == nullptr) return text;
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

Link* LinkOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<Link*>(info->socket_context);
}

// The status the library queued on `connection` itself, or 0.
int LibraryStatus(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
  return info == nullptr ? 0 : static_cast<int>(info->http_status);
}

const char* EndOf(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      return "";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "timeout";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "shutdown";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      return "client-closed";
    case MHD_REQUEST_TERMINATED_WITH_ERROR:
    default:
      return "cut";
  }
}

// The coding a log entry names (null: identity).
Coding CodingOf(const char* name) {
  for (Coding coding : {Coding::kGzip, Coding::kZstd})
    if (name != nullptr && std::strcmp(name, CodingName(coding)) == 0) return coding;
  return Coding::kIdentity;
}

// The line's entry for `exchange`, which gives it its strings: the exchange
// ends here.
LogEntry EntryOf(MHD_Connection* connection, Exchange& exchange, uint64_t bytes, std::string_view end) {
  LogEntry entry;
  if (!exchange.client.empty()) entry.client = exchange.client;
  else entry.client = exchange.link != nullptr ? exchange.link->address : ClientAddress(connection);
  entry.via = exchange.via;
  entry.when = time(nullptr);
  if (!exchange.method.empty()) {
    entry.request.reserve(exchange.method.size() + exchange.target.size() + exchange.version.size() + 2);
    entry.request.append(exchange.method).append(" ").append(exchange.target).append(" ").append(exchange.version);
  } else {
    entry.request = std::move(exchange.target);
  }
  entry.status = exchange.status != 0 ? exchange.status : LibraryStatus(connection);
  entry.bytes = bytes;
  entry.referer = std::move(exchange.referer);
  entry.user_agent = std::move(exchange.user_agent);
  entry.end = end;
  if (exchange.coding != Coding::kIdentity) entry.coding = CodingName(exchange.coding);
  entry.file_body = exchange.counted;
  return entry;
}

void LogExchange(Server* server, MHD_Connection* connection, Exchange& exchange, uint64_t bytes,
                 std::string_view end) {
  WriteEntry(server, EntryOf(connection, exchange, bytes, end), exchange.method);
}

// The body bytes a response that ended early really delivered: what the
// client acknowledged since its request, less the response head.
uint64_t DeliveredBytes(const Exchange& exchange) {
  uint64_t received = 0, acked = 0;
  if (!exchange.measured || exchange.link == nullptr || !TcpCounts(exchange.link->fd, &received, &acked))
    return 0;
  uint64_t sent = acked > exchange.acked_at_head ? acked - exchange.acked_at_head : 0;
  sent = sent > exchange.head_bytes ? sent - exchange.head_bytes : 0;
  return std::min(sent, exchange.bytes);
}

// What an exchange holds of the server's counts, given back.
void Forget(Server* server, Exchange* exchange) {
  if (exchange->counted) server->in_flight.fetch_sub(1);
  if (!exchange->capped_key.empty()) server->guard.RequestEnded(exchange->capped_key);
}

// A trusted proxy's connections are capped by --max-connections alone: its
// requests count against their clients' caps instead.
bool FromProxy(Server* server, const sockaddr* address) {
  return !server->trusted.empty() && server->trusted.Contains(IpAddress::From(address));
}

}  // namespace

void WriteEntry(Server* server, LogEntry entry, const std::string& method) {
  // Counted as logged: one request a line, with the status and bytes it gives.
  if (server->metrics != nullptr) {
    server->metrics->CountRequest(method, entry.status, entry.bytes);
    if (entry.file_body) server->metrics->CountCoding(CodingOf(entry.coding), entry.bytes);
  }
  server->log->Write(std::move(entry));
}

void* BeginExchange(void* cls, const char* uri, MHD_Connection* connection) {
  Exchange* exchange = new Exchange;
  if (static_cast<Server*>(cls)->metrics != nullptr) exchange->arrived = Clock::now();
  if (uri != nullptr) {
    exchange->target = uri;
    exchange->raw_target = uri;
    // The library would next split the query into fields in the
    // connection's memory, which thousands of fields exhaust (and the
    // connection then hangs until the idle timeout). Nothing here reads
    // them from the library: the query is read from the copy above. So the
    // library is left an empty query, in the line it holds and may write.
    if (char* query = const_cast<char*>(std::strchr(uri, '?'))) query[1] = '\0';
  }
  if (Link* link = LinkOf(connection)) {
    exchange->link = link;
    link->pending = exchange;
  }
  return exchange;
}

void EndExchange(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
  Server* server = static_cast<Server*>(cls);
  Exchange* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return;
  uint64_t bytes = code == MHD_REQUEST_TERMINATED_COMPLETED_OK ? exchange->bytes : DeliveredBytes(*exchange);
  // A status of the library's own (431: the headers did not fit) is its
  // refusal, not a response cut short; with none, the head never came whole.
  const char* end = EndOf(code);
  if (exchange->status == 0) {
    if (LibraryStatus(connection) != 0) {
      end = "";
    } else {
      exchange->status = 408;
      // The guard cut the head: say why, as for a head with no request line.
      const CutReason cut = exchange->link != nullptr ? server->guard.CutOf(exchange->link) : CutReason::kNone;
      if (cut == CutReason::kHeadDeadline) end = "header-timeout";
      if (cut == CutReason::kHeadBudget) end = "header-memory";
      if (cut != CutReason::kNone) exchange->link->cut_logged = true;
    }
  }
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && exchange->counted && exchange->link != nullptr &&
      server->delivery != nullptr) {
    // A download handed to the kernel whole, maybe not received yet: logged
    // once acknowledged.
    server->delivery->Completed(exchange->link, exchange->link->fd, EntryOf(connection, *exchange, bytes, end),
                                exchange->method);
  } else {
    LogExchange(server, connection, *exchange, bytes, end);
  }
  Forget(server, exchange);
  if (Link* link = exchange->link) {
    link->pending = nullptr;
    server->guard.HeadBegins(link);
  }
  delete exchange;
  *context = nullptr;
}

// Past --max-connections, or past --max-connections-per-client from one
// address, a new connection is closed at once, so a client learns it
// straight away instead of waiting in the listen queue (where the
// library's own limit would leave it) while the others go on.
MHD_Result Admit(void* cls, const sockaddr* address, socklen_t) {
  Server* server = static_cast<Server*>(cls);
  return server->guard.Admit(address, !FromProxy(server, address)) ? MHD_YES : MHD_NO;
}

void ConnectionChanged(void* cls, MHD_Connection* connection, void** socket_context,
                       MHD_ConnectionNotificationCode code) {
  Server* server = static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    Link* link = new Link;
    const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    link->client = ClientKey(address == nullptr ? nullptr : address->client_addr);
    link->proxy = address != nullptr && FromProxy(server, address->client_addr);
    link->capped = !link->proxy;
    link->address = ClientAddress(connection);
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    server->guard.Opened(link, fd == nullptr ? -1 : fd->connect_fd);
    *socket_context = link;
    return;
  }
  Link* link = static_cast<Link*>(*socket_context);
  if (link == nullptr) return;
  if (server->delivery != nullptr) server->delivery->Check(link, true);
  const CutReason cut = server->guard.Closed(link);
  // A line for what no request completion reported: a request the library
  // answered itself, or a head the client never finished. A connection
  // closed with no request begun on it (a proxy's idle keep-alive
  // connection, a browser's preconnect) had no request: no line, no count.
  // The kernel counts each side's closing as one byte received or acked.
  TcpStream stream;
  bool counted = link->in_head && ReadTcpStream(link->fd, &stream);
  // A head the guard cut is judged by what had come when it was cut, and
  // has no line of its own if its request had one.
  bool begun = cut != CutReason::kNone ? !link->cut_logged && link->head_bytes_at_cut > 0
                                       : counted && HeadBytesSince(stream, link->received_at_head) > 0;
  if (link->pending != nullptr) {
    Exchange* exchange = link->pending;
    LogExchange(server, connection, *exchange, 0, exchange->status == 0 ? "" : "cut");
    Forget(server, exchange);
    delete exchange;
  } else if (begun) {
    Exchange none;
    const char* end = "unfinished";
    none.status = 408;
    if (cut == CutReason::kHeadDeadline) {
      end = "header-timeout";
    } else if (cut == CutReason::kHeadBudget) {
      end = "header-memory";
    } else if (counted && stream.acked > link->acked_at_head + 1) {
      // The library refused a request line it could not read (too long, an
      // HTTP version it does not speak, no version at all) and answered
      // itself; 0.9.75 does not say with which status.
      end = "";
      none.status = stream.received - link->received_at_head >= server->options.max_request_bytes / 2 ? 414 : 400;
    } else if (Clock::now() - link->head_since >= std::chrono::seconds(server->options.idle_timeout)) {
      end = "timeout";
    }
    LogExchange(server, connection, none, 0, end);
  }
  delete link;
  *socket_context = nullptr;
}

}  // namespace stubtool::serving
