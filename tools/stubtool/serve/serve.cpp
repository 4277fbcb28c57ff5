#include "serve/serve.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/refusals.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "serve/access_log.h"
#include "serve/connection_guard.h"
#include "serve/delivery_watch.h"
#include "serve/descriptor_limit.h"
#include "serve/forwarded.h"
#include "serve/metrics.h"
#include "serve/metrics_listener.h"
#include "serve/piece_cache.h"
#include "serve/request_checks.h"
#include "serve/request_memory.h"
#include "serve/serve_files.h"
#include "serve/systemd_socket.h"
#include "serve/tag_pattern.h"
#include "serve/tcp_stream.h"

namespace stubtool {

namespace {

// Access log lines waiting for a slow reader; past it they are dropped.
constexpr size_t kLogQueueBytes = 4u << 20;

struct Link;

// The one request's state, from its first line to its completion.
struct Exchange {
  Link* link = nullptr;
  std::string target;  // raw, as the client sent it, up to any zero byte
  const char* raw_target = nullptr;  // where the library holds it
  std::string method;
  std::string version;
  std::string referer;
  std::string user_agent;
  // Through a trusted proxy: the client it names, the proxy's own address
  // (when the client is not the proxy), and the key the request holds a
  // place of in the client's cap under.
  std::string client;
  std::string via;
  std::string capped_key;
  bool over_cap = false;  // answered 429
  int status = 0;
  uint64_t bytes = 0;        // the body planned
  uint64_t head_bytes = 0;   // about what the response head takes
  uint64_t acked_at_head = 0;
  bool measured = false;     // acked_at_head was read
  bool counted = false;      // holds one of the server's in-flight downloads
  bool headers_seen = false;
  bool close = false;        // the answer ends the connection
  Clock::time_point arrived{};  // the request line, when metrics are counted
  Coding coding = Coding::kIdentity;  // of the body planned
};

// One connection, from its opening to its closing: what the guard watches,
// and the request begun on it and not yet logged.
struct Link : GuardedConnection {
  Exchange* pending = nullptr;
  bool proxy = false;  // the peer is a trusted proxy
  Clock::time_point opened = Clock::now();
  std::string address;  // the client's, as the log gives it: read once per connection
};

// What a response hands to the library: the plan (with its own bytes) and
// the file version its spans point into.
struct Body {
  std::shared_ptr<const MappedVersion> version;
  ResponsePlan plan;
};

// What a reload replaces. Requests take the current one and keep it for
// their answer; downloads hold only their file version.
struct Config {
  std::shared_ptr<ServedFiles> files;
  std::shared_ptr<const TagPattern> pattern;
  ServeRules rules;
};

struct Server {
  Server(const ServeOptions& given, const ConnectionGuard::Limits& limits) : options(given), guard(limits) {}
  const ServeOptions& options;
  std::shared_ptr<const Config> config;  // std::atomic_load / atomic_store
  std::atomic<bool> healthy{true};
  std::string unhealthy;  // under health_mutex
  std::mutex health_mutex;
  ConnectionGuard guard;
  TrustedProxies trusted;
  AccessLog* log = nullptr;
  DeliveryWatch* delivery = nullptr;
  std::atomic<long> in_flight{0};
  std::atomic<bool> draining{false};
  // Null with --metrics-listen off: then nothing is counted.
  Metrics* metrics = nullptr;
  PieceCache* pieces = nullptr;  // null with --encodings identity
  bool metrics_here = false;  // /metrics on the main listener
  BuildInfo build;
};

std::string MetricsPage(Server* server) {
  MetricsSnapshot values = server->metrics->Snapshot();
  values.open_connections = server->guard.open();
  values.refused_connections = server->guard.refused();
  values.log_dropped = server->log != nullptr ? server->log->Dropped() : 0;
  if (server->pieces != nullptr) {
    const PieceCache::Counts pieces = server->pieces->counts();
    values.pieces_pending = pieces.pending;
    values.pieces_built = pieces.built;
    values.pieces_reused = pieces.reused;
    values.piece_build_seconds = pieces.build_seconds;
    values.piece_bytes = pieces.bytes;
  }
  return RenderMetrics(values, server->build);
}

// A port from 0 to 65535, as digits only: getaddrinfo takes any number and
// keeps its low 16 bits (99999 would listen on 34463).
bool ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(text) <= 65535;
}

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

// Counts a line and queues it, formatted later by the log's own thread.
void WriteEntry(Server* server, LogEntry entry, const std::string& method) {
  // Counted as logged: one request a line, with the status and bytes it gives.
  if (server->metrics != nullptr) {
    server->metrics->CountRequest(method, entry.status, entry.bytes);
    if (entry.file_body) server->metrics->CountCoding(CodingOf(entry.coding), entry.bytes);
  }
  server->log->Write(std::move(entry));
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

// A trusted proxy's connections are capped by --max-connections alone: its
// requests count against their clients' caps instead.
bool FromProxy(Server* server, const sockaddr* address) {
  return !server->trusted.empty() && server->trusted.Contains(IpAddress::From(address));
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
  bool begun = counted ? HeadBytesSince(stream, link->received_at_head) > 0 : cut != CutReason::kNone;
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

void FreeBody(void* cls) { delete static_cast<Body*>(cls); }

const char* Field(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Every line of the header field `name`, joined as one list (null when
// absent): If-None-Match over two lines is one list of tags.
struct JoinedField {
  const char* name;
  std::string value;
  int lines = 0;
};

// The fields wanted, each joined over its lines, in one pass over the head.
struct JoinedFields {
  JoinedField* fields;
  size_t count;
};

MHD_Result JoinLines(void* cls, MHD_ValueKind, const char* key, const char* value) {
  const JoinedFields* wanted = static_cast<const JoinedFields*>(cls);
  for (size_t i = 0; i < wanted->count; ++i) {
    JoinedField* field = &wanted->fields[i];
    if (strcasecmp(key, field->name) != 0) continue;
    if (field->lines++ > 0) field->value += ", ";
    field->value += value == nullptr ? "" : value;
  }
  return MHD_YES;
}

MHD_Result CollectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<HeaderField>*>(cls)->push_back(HeaderField{key, value == nullptr ? "" : value});
  return MHD_YES;
}

// Through a trusted proxy: the client its X-Forwarded-For names, and the
// request's place in that client's cap (none left: answered 429).
void TakeForwardedClient(Server* server, MHD_Connection* connection, Exchange* exchange) {
  JoinedField forwarded{"X-Forwarded-For", {}};
  JoinedFields wanted{&forwarded, 1};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &JoinLines, &wanted);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const IpAddress peer = IpAddress::From(info == nullptr ? nullptr : info->client_addr);
  bool named = false;
  const IpAddress client = server->trusted.Client(peer, forwarded.value, &named);
  if (named) {
    exchange->client = client.Text();
    exchange->via = peer.Text();
  }
  if (server->options.max_per_client == 0) return;
  std::string key = client.Key();
  if (server->guard.AdmitRequest(key)) {
    exchange->capped_key = std::move(key);
  } else {
    exchange->over_cap = true;
  }
}

uint64_t HeadSize(const ResponsePlan& plan, uint64_t body) {
  // Status line, Date, Content-Length and the blank line, about, plus ours.
  uint64_t size = 40 + 37 + 18 + std::to_string(body).size() + 2;
  for (const auto& header : plan.headers) size += header.first.size() + header.second.size() + 4;
  return size;
}

MHD_Result Queue(Server* server, MHD_Connection* connection, Exchange* exchange, std::unique_ptr<Body> body,
                 bool close = false) {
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

// Checks a request head as it completes; false (and `*why` set) when it is
// to be refused and its connection closed.
bool HeadIsSound(MHD_Connection* connection, Exchange* exchange, const char* version, int* status,
                 std::string* why) {
  // The library ends the target at a zero byte, which would then serve a
  // shorter name or stamp a shorter tag: the version follows the target's
  // last byte and one blank.
  if (exchange->raw_target != nullptr && version != nullptr && version[0] != '\0' &&
      version != exchange->raw_target + exchange->target.size() + 1) {
    *status = 400;
    *why = "the request target holds a zero byte";
    return false;
  }
  // Kept by each worker thread, so a request's fields cost no allocation.
  thread_local std::vector<HeaderField> fields;
  fields.clear();
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectField, &fields);
  HeadVerdict verdict = CheckRequestHead(version == nullptr ? "" : version, fields);
  if (verdict.status == 0) return true;
  *status = verdict.status;
  *why = verdict.reason;
  return false;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                  const char*, size_t* upload_size, void** context) {
  Server* server = static_cast<Server*>(cls);
  Exchange* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return MHD_NO;
  bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  bool allowed = head || std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  // A GET or HEAD is answered once the whole request is in: queued any
  // earlier, the library could not read the next request on the connection
  // and would close it. Any other method is answered at once, and closing
  // is then what we want: its body is never read. So is a head refused.
  if (!exchange->headers_seen) {
    exchange->headers_seen = true;
    exchange->method = method;
    exchange->version = version;
    if (const char* referer = Field(connection, MHD_HTTP_HEADER_REFERER)) exchange->referer = referer;
    if (const char* agent = Field(connection, MHD_HTTP_HEADER_USER_AGENT)) exchange->user_agent = agent;
    if (exchange->link != nullptr) {
      server->guard.HeadDone(exchange->link);
      // A new request: the client has most likely read the previous response.
      if (server->delivery != nullptr) server->delivery->Check(exchange->link, false);
    }
    int status = 0;
    std::string why;
    if (!HeadIsSound(connection, exchange, version, &status, &why)) {
      if (server->metrics != nullptr) server->metrics->CountRefusal(Refusal::kMalformedHead);
      auto body = std::make_unique<Body>();
      PlanError(status, why, &body->plan);
      return Queue(server, connection, exchange, std::move(body), true);
    }
    if (exchange->target.size() > MaxTargetBytes(server->options.max_request_bytes)) {
      auto body = std::make_unique<Body>();
      PlanError(414, MaxTargetRefusal(exchange->target.size(), server->options.max_request_bytes), &body->plan);
      return Queue(server, connection, exchange, std::move(body), true);
    }
    if (exchange->link != nullptr && exchange->link->proxy) TakeForwardedClient(server, connection, exchange);
    // A body sent with a GET is not read: trickled, it would hold the
    // connection past any deadline for its head. Such a request is answered
    // at once and its connection closed.
    const char* length = Field(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    exchange->close = Field(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr ||
                      (length != nullptr && std::strspn(length, "0 \t") != std::strlen(length));
    if (allowed && !exchange->close) return MHD_YES;
  } else if (*upload_size != 0 || exchange->status != 0) {
    *upload_size = 0;  // any body the library still hands over is dropped
    return MHD_YES;
  }

  auto body = std::make_unique<Body>();
  ResponsePlan& plan = body->plan;
  if (!allowed) {
    PlanError(405, "only GET and HEAD are served", &plan);
    plan.headers.emplace_back("Allow", "GET, HEAD");
    return Queue(server, connection, exchange, std::move(body));
  }
  if (exchange->over_cap) {
    // The proxy's connection stays: it carries other clients' requests.
    PlanError(429, "too many requests at once from one client", &plan);
    plan.headers.emplace_back("Retry-After", "1");
    return Queue(server, connection, exchange, std::move(body));
  }
  std::shared_ptr<const Config> config = std::atomic_load(&server->config);
  RequestTarget target = ParseTarget(exchange->target);
  switch (target.kind) {
    case RequestTarget::kHealth:
      if (server->healthy.load()) {
        PlanError(200, "ok", &plan);
      } else {
        std::lock_guard<std::mutex> lock(server->health_mutex);
        PlanError(503, server->unhealthy, &plan);
      }
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kMetrics:
      if (!server->metrics_here) {
        PlanError(404, "no such file", &plan);
      } else {
        plan.status = 200;
        plan.text = MetricsPage(server);
        plan.headers.emplace_back("Content-Type", kMetricsContentType);
        plan.headers.emplace_back("Cache-Control", "no-store");
      }
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kNotFound:
      PlanError(404, "no such file", &plan);
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kBadQuery:
      if (server->metrics != nullptr) server->metrics->CountRefusal(Refusal::kMalformedQuery);
      PlanError(400, target.reason, &plan);
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kFile:
      break;
  }
  bool short_of = false;
  body->version = config->files->Get(target.name, &short_of);
  if (body->version == nullptr && short_of) {
    // The file may well be there: out of descriptors or memory, for now.
    PlanError(503, "the server is short of file descriptors or memory: try again", &plan);
    plan.headers.emplace_back("Retry-After", "1");
    return Queue(server, connection, exchange, std::move(body));
  }
  if (body->version == nullptr) {
    PlanError(404, "no such file", &plan);
    return Queue(server, connection, exchange, std::move(body));
  }
  JoinedField joined[] = {{MHD_HTTP_HEADER_IF_MATCH, {}},          {MHD_HTTP_HEADER_IF_NONE_MATCH, {}},
                          {MHD_HTTP_HEADER_IF_RANGE, {}},          {MHD_HTTP_HEADER_RANGE, {}},
                          {MHD_HTTP_HEADER_IF_MODIFIED_SINCE, {}}, {MHD_HTTP_HEADER_IF_UNMODIFIED_SINCE, {}},
                          {MHD_HTTP_HEADER_ACCEPT_ENCODING, {}}};
  JoinedFields wanted{joined, std::size(joined)};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &JoinLines, &wanted);
  auto value = [](const JoinedField& field) { return field.lines > 0 ? field.value.c_str() : nullptr; };
  RequestFields fields;
  fields.head = head;
  fields.if_match = value(joined[0]);
  fields.if_none_match = value(joined[1]);
  fields.if_range = value(joined[2]);
  fields.range = value(joined[3]);
  fields.if_modified_since = value(joined[4]);
  fields.if_unmodified_since = value(joined[5]);
  fields.accept_encoding = value(joined[6]);
  PlanResponse(body->version->image, target, fields, config->rules, &plan);
  exchange->coding = plan.coding;
  if (plan.piece_missing && server->pieces != nullptr) {
    server->pieces->Want(config->files, body->version->image);
    if (server->metrics != nullptr && plan.coding == Coding::kIdentity) server->metrics->CountPieceNotReady();
  }
  if (server->metrics != nullptr) server->metrics->CountAnswer(target.has_tag, head, plan.status);
  if (plan.text.empty() && plan.status != 304) {
    exchange->counted = true;
    server->in_flight.fetch_add(1);
  }
  return Queue(server, connection, exchange, std::move(body));
}

// Binds the listening socket here rather than in the library, so a port in
// use or a bad address is reported as what it is. It listens only once the
// files are checked: until then a client is refused, not left waiting.
UniqueFd Bind(const std::string& option, const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size())
    throw Error(option + " needs ADDR:PORT, not " + listen);
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (!ParsePort(port)) throw Error(option + " needs ADDR:PORT with a port from 0 to 65535, not " + listen);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) throw Error("cannot listen on " + listen + ": " + gai_strerror(status));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, &freeaddrinfo);
  UniqueFd fd(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  int on = 1;
  if (fd.valid()) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!fd.valid() || bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
    throw Error("cannot listen on " + listen + ": " + std::strerror(errno));
  return fd;
}

std::string BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// DIR, opened to look names up in it. Serving needs only search permission
// (mode 711): without read permission it is opened for lookups alone, and
// cannot be listed.
UniqueFd OpenDirectory(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES) fd.Reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

// Checks every file, and says which can carry a tag and why the others
// cannot. Nothing stays mapped: a file is mapped on its first request.
void ListFiles(const std::shared_ptr<ServedFiles>& files, tag::TagForm form, PieceCache* pieces) {
  int directory = files->directory();
  if (!files->listable()) {
    std::cerr << "stubtool: the directory cannot be listed: each file is checked when first asked for\n";
    return;
  }
  std::vector<std::string> names;
  {
    UniqueFd copy(dup(directory));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.valid() ? fdopendir(copy.get()) : nullptr, &closedir);
    if (listing == nullptr) return;
    copy.Release();  // the listing's now
    rewinddir(listing.get());  // a copy of the descriptor shares its place in the listing
    while (dirent* entry = readdir(listing.get()))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (StopPending()) return;
    std::shared_ptr<const MappedVersion> version = files->Check(name);
    if (version == nullptr) {
      struct stat st;
      if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        std::cerr << "stubtool: not serving " << OneLine(name) << ": it cannot be opened and mapped\n";
      continue;
    }
    if (pieces != nullptr) pieces->Want(files, version->image);
    const ServedImage& image = version->image;
    const tag::SiteRefusal refusal = StampRefusal(image, form);
    if (refusal == tag::SiteRefusal::kNone)
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes), tags stamped in the "
                << FormName(form) << " form\n";
    else
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes) untagged only: "
                << OneLine(SiteRefusalText(name, refusal, image.site, form)) << "\n";
  }
}

// The pattern of --tag-pattern, or of --tag-pattern-file read now; null
// with the reason in `error` when there is none that can be used.
std::shared_ptr<const TagPattern> LoadPattern(const ServeOptions& options, std::string* error) {
  std::string source = options.tag_pattern.value_or("");
  std::string where = "--tag-pattern " + source;
  if (options.tag_pattern_file) {
    where = "--tag-pattern-file " + *options.tag_pattern_file;
    UniqueFd fd(open(options.tag_pattern_file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = where + ": " + (!fd.valid() ? std::strerror(errno) : "not a regular file");
      return nullptr;
    }
    source.assign(kPatternFileBytes + 1, '\0');
    ssize_t n = read(fd.get(), source.data(), source.size());
    if (n < 0 || static_cast<size_t>(n) > kPatternFileBytes) {
      *error = where + ": " + (n < 0 ? std::strerror(errno) : "longer than " + Thousands(kPatternFileBytes) + " bytes");
      return nullptr;
    }
    source.resize(static_cast<size_t>(n));
    while (!source.empty() && (source.back() == '\n' || source.back() == '\r')) source.pop_back();
  }
  // An empty pattern (an unset variable in a unit file) would refuse every
  // tag: surely not what was meant.
  if (source.empty()) {
    *error = where + ": the pattern is empty";
    return nullptr;
  }
  std::string why;
  std::shared_ptr<const TagPattern> pattern = TagPattern::Compile(source, &why);
  if (pattern == nullptr) *error = where + ": " + why;
  return pattern;
}

std::shared_ptr<const Config> MakeConfig(const ServeOptions& options, std::shared_ptr<ServedFiles> files,
                                         std::shared_ptr<const TagPattern> pattern, PieceCache* pieces) {
  auto config = std::make_shared<Config>();
  config->files = std::move(files);
  config->pattern = std::move(pattern);
  config->rules.cache_control = options.cache_control;
  config->rules.form = options.tag_form;
  config->rules.offered = options.encodings;
  if (pieces != nullptr)
    config->rules.piece = [pieces](const ServedImage& image, Coding coding) {
      return pieces->Ready(image.content_digest, coding);
    };
  if (const TagPattern* allowed = config->pattern.get())
    config->rules.tag_allowed = [allowed](const std::string& tag) { return allowed->Matches(tag); };
  return config;
}

PieceCache::Settings PieceSettings(const ServeOptions& options) {
  PieceCache::Settings settings;
  settings.directory = options.cache_dir;
  // systemd's CacheDirectory= (several are separated by colons).
  const char* given = std::getenv("CACHE_DIRECTORY");
  if (settings.directory.empty() && given != nullptr)
    settings.directory = std::string(given).substr(0, std::string(given).find(':'));
  settings.max_bytes = options.cache_max_bytes;
  settings.codings = options.encodings;
  settings.threads = options.precompress_threads;
  return settings;
}

void UpdateHealth(Server* server) {
  std::shared_ptr<const Config> config = std::atomic_load(&server->config);
  std::string why = config->files->Unhealthy();
  {
    std::lock_guard<std::mutex> lock(server->health_mutex);
    server->unhealthy = why;
  }
  server->healthy = why.empty();
}

// SIGHUP: DIR resolved again (a symbolic link swapped to a new release
// takes effect), the pattern file read again. What cannot be used keeps
// what was, with one line. Downloads under way keep their file versions.
void Reload(Server* server) {
  const ServeOptions& options = server->options;
  std::shared_ptr<const Config> old = std::atomic_load(&server->config);
  std::shared_ptr<ServedFiles> files = old->files;
  UniqueFd directory = OpenDirectory(options.directory);
  if (!directory.valid()) {
    std::cerr << "stubtool: reload: cannot serve " << OneLine(options.directory) << ": " << std::strerror(errno)
              << "; still serving the directory opened before\n";
  } else {
    files = std::make_shared<ServedFiles>(std::move(directory));
    files->RememberChecks(*old->files);
    if (server->pieces != nullptr) server->pieces->RetryFailed();
    ListFiles(files, options.tag_form, server->pieces);
  }
  std::shared_ptr<const TagPattern> pattern = old->pattern;
  if (options.tag_pattern_file) {
    std::string error;
    std::shared_ptr<const TagPattern> fresh = LoadPattern(options, &error);
    if (fresh != nullptr) {
      pattern = fresh;
    } else {
      std::cerr << "stubtool: reload: " << OneLine(error) << "; keeping the pattern before\n";
    }
  }
  std::atomic_store(&server->config, MakeConfig(options, files, pattern, server->pieces));
  UpdateHealth(server);
  std::cerr << "stubtool: reloaded " << OneLine(options.directory) << std::endl;
}

}  // namespace

void RunServe(const ServeOptions& options) {
  // From the first line: start-up may take a while (each file is read
  // whole), and a SIGHUP then (logrotate's kill -HUP) would end the process
  // as a clean exit, which systemd does not restart. Held, a reload runs
  // once the server listens, and a stop ends the start-up between files.
  // Threads started later inherit the mask.
  HoldServerSignals();
  // Started with standard output (or input, or error) closed, the next file
  // opened would take its number, and the access log would be written into
  // it: a served directory, a client's socket. /dev/null holds the place.
  // Lowest numbers first, so each open takes the number just found closed.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) break;
  // The library drops a header holding a line break, silently: every
  // response would go out with no Cache-Control at all.
  for (unsigned char c : options.cache_control)
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw UsageError("--cache-control must be one line of text");
  if (options.tag_pattern && options.tag_pattern_file)
    throw UsageError("--tag-pattern and --tag-pattern-file cannot be given together");
  std::shared_ptr<const TagPattern> pattern;
  if (options.tag_pattern || options.tag_pattern_file) {
    std::string error;
    pattern = LoadPattern(options, &error);
    if (pattern == nullptr) throw UsageError(error);
  }
  TrustedProxies trusted;
  if (!options.trusted_proxies.empty()) {
    std::string error;
    if (!trusted.Parse(options.trusted_proxies, &error)) throw UsageError(error);
  }
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  const bool count = options.metrics_listen != "off";
  const bool metrics_apart = count && !options.metrics_listen.empty();
  EnsureDescriptors(
      DescriptorsNeeded(options.max_connections, threads, metrics_apart ? MetricsListener::kConnections : 0),
      options.max_connections, threads);
  ConnectionGuard::Limits limits;
  limits.max_connections = options.max_connections;
  // Bounded at admission: whatever the admitted clients send between two
  // sweeps, they cannot hold more than kConnectionMemory.
  const unsigned memory = MemoryConnectionLimit(options.max_request_bytes);
  if (memory < options.max_connections) {
    limits.memory_connections = memory;
    std::cerr << "stubtool: memory for " << memory << " connections at once (" << Thousands(ConnectionReserve(options.max_request_bytes))
              << " bytes each with --max-request-bytes " << options.max_request_bytes << ", within "
              << (kConnectionMemory >> 20) << " MiB): past it a new connection takes the place of the oldest "
                 "unfinished head\n";
  }
  limits.max_per_client = options.max_per_client;
  limits.head_deadline = std::chrono::seconds(options.header_timeout);
  Server server(options, limits);
  server.trusted = trusted;

  UniqueFd directory = OpenDirectory(options.directory);
  if (!directory.valid()) throw Error("cannot serve " + options.directory + ": " + std::strerror(errno));
  // A socket-activated service gets its listening socket from systemd,
  // already listening: clients wait in its queue while the files are checked.
  InheritedListener inherited = TakeInheritedListener();
  if (inherited.passed && options.listen_given)
    throw UsageError("systemd passed a listening socket: --listen cannot be given as well");
  if (inherited.passed && inherited.fd < 0) throw Error(inherited.error);
  UniqueFd listener = inherited.passed ? UniqueFd(inherited.fd) : Bind("--listen", options.listen);
  const std::string bound = BoundAddress(listener.get()) + (inherited.passed ? " (socket from systemd)" : "");
  UniqueFd metrics_socket;
  if (metrics_apart) metrics_socket = Bind("--metrics-listen", options.metrics_listen);
  // Compressed pieces are made in the background from here on; requests
  // use them once ready. Declared before the HTTP library, stopped after it.
  std::unique_ptr<PieceCache> pieces;
  if (!options.encodings.empty()) {
    PieceCache::Settings settings = PieceSettings(options);
    settings.served_directory = directory.get();
    pieces = std::make_unique<PieceCache>(settings);
  }
  server.pieces = pieces.get();
  auto files = std::make_shared<ServedFiles>(std::move(directory));
  ListFiles(files, options.tag_form, server.pieces);
  if (StopPending()) {
    std::cerr << "stubtool: stopped before listening\n";
    return;
  }
  server.config = MakeConfig(options, files, pattern, server.pieces);
  files.reset();
  UpdateHealth(&server);
  if (!inherited.passed && ::listen(listener.get(), kListenBacklog) != 0)
    throw Error("cannot listen on " + options.listen + ": " + std::strerror(errno));

  AccessLog log(STDOUT_FILENO, kLogQueueBytes);
  server.log = &log;
  DeliveryWatch delivery([&server](const LogEntry& entry, const std::string& method) {
    WriteEntry(&server, entry, method);
  });
  server.delivery = &delivery;
  Metrics metrics;
  if (count) {
    server.metrics = &metrics;
    server.build = BuildInfo{STUBTOOL_VERSION, MHD_get_version()};
    server.metrics_here = !metrics_socket.valid();
  }
  MetricsListener metrics_listener;  // stopped before `server` and `log` go
  if (metrics_socket.valid()) {
    const std::string address = BoundAddress(metrics_socket.get());
    if (::listen(metrics_socket.get(), 64) != 0)
      throw Error("cannot listen on " + options.metrics_listen + ": " + std::strerror(errno));
    if (!metrics_listener.Start(std::move(metrics_socket), [&server] { return MetricsPage(&server); }, limits))
      throw Error("cannot start the metrics listener on " + options.metrics_listen);
    std::cerr << "stubtool: metrics on " << address << "\n";
  }
  // Stopped (and its callbacks done with `server`) before they go.
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> daemon(
      MHD_start_daemon(
          MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, &Admit, &server, &Answer, &server,
          MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
          // Admit's limit is the one that counts. The library splits its own
          // between the pool's threads; each share must hold them all.
          MHD_OPTION_CONNECTION_LIMIT, options.max_connections * threads, MHD_OPTION_CONNECTION_TIMEOUT,
          options.idle_timeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.max_request_bytes,
          // The strictest reading of a request the library has: it refuses an
          // HTTP/1.1 request without Host and blanks in the target itself. The
          // rest is checked as each head completes (HeadIsSound).
          MHD_OPTION_STRICT_FOR_CLIENT, 1,
          MHD_OPTION_NOTIFY_CONNECTION, &ConnectionChanged, &server, MHD_OPTION_URI_LOG_CALLBACK, &BeginExchange,
          &server, MHD_OPTION_NOTIFY_COMPLETED, &EndExchange, &server, MHD_OPTION_END),
      &MHD_stop_daemon);
  if (daemon == nullptr) throw Error("cannot start the HTTP server on " + options.listen);
  listener.Release();  // the library's now: it closes it when it stops
  if (!trusted.empty())
    std::cerr << "stubtool: clients named by X-Forwarded-For from " << trusted.Text() << "\n";
  std::cerr << "stubtool: listening on " << bound << std::endl;
  NotifySystemd("READY=1");

  // The guard's sweep has a thread of its own, so a reload or a check of a
  // large file on this one never delays a deadline.
  std::atomic<bool> stopping{false};
  std::thread watch([&] {
    while (!stopping.load()) {
      server.guard.Sweep();
      metrics_listener.Sweep();
      delivery.CheckAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // Between signals, let go of deleted and replaced files now and then.
  for (;;) {
    ServerSignal received = WaitForServerSignal(options.sweep);
    if (received == ServerSignal::kStop) break;
    if (received == ServerSignal::kReload) {
      Reload(&server);
      continue;
    }
    std::shared_ptr<ServedFiles> current = std::atomic_load(&server.config)->files;
    current->DropStale();
    if (server.pieces != nullptr) server.pieces->Sweep(current->Digests());
    UpdateHealth(&server);
  }
  server.draining = true;
  if (server.pieces != nullptr) server.pieces->Stop();
  NotifySystemd("STOPPING=1");
  // The listener, handed back. From here new connections are refused, but
  // it is closed only once the library's threads have stopped: they may
  // still hold it in their event sets, and a new descriptor with its number
  // would take its place there. A socket that systemd passed stays
  // listening: systemd keeps it, and connections wait in it for the next start.
  UniqueFd quiet(MHD_quiesce_daemon(daemon.get()));
  if (quiet.valid() && !inherited.passed) shutdown(quiet.get(), SHUT_RDWR);
  // A second SIGTERM or SIGINT ends the drain at once.
  bool again = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.drain_seconds);
  while (server.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (WaitForStop(std::chrono::milliseconds(20))) {
      again = true;
      break;
    }
  }
  long unfinished = server.in_flight.load();
  stopping = true;
  watch.join();
  daemon.reset();
  quiet.Reset();
  // The log gets a moment to be written; a reader that never comes back
  // does not hold the server.
  bool logged = log.Close(std::chrono::seconds(1));
  std::cerr << "stubtool: stopped";
  if (again) std::cerr << " at once by a second signal";
  if (unfinished > 0)
    std::cerr << ", " << unfinished << " downloads cut short"
              << (again ? std::string() : " after " + std::to_string(options.drain_seconds) + " s");
  if (log.Dropped() > 0) std::cerr << ", " << log.Dropped() << " access log lines dropped";
  if (!logged) std::cerr << " (standard output is not being read)";
  std::cerr << "\n";
}

}  // namespace stubtool
