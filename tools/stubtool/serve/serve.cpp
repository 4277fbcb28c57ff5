#include "serve/serve.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/refusals.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "serve/metrics.h"
#include "serve/metrics_listener.h"
#include "serve/serve_files.h"
#include "serve/systemd_socket.h"

namespace stubtool {

namespace {

// A compiled --tag-pattern, matched against the whole tag.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    const std::string anchored = "^(" + pattern + ")$";
    int status = regcomp(&regex_, anchored.c_str(), REG_EXTENDED | REG_NOSUB);
    if (status != 0) {
      char why[256];
      regerror(status, &regex_, why, sizeof why);
      throw UsageError("--tag-pattern " + pattern + ": " + why);
    }
  }
  ~Pattern() { regfree(&regex_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool Matches(const std::string& tag) const { return regexec(&regex_, tag.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t regex_;
};

// The one request's state, from its first line to its completion.
struct Exchange {
  std::string target;  // raw, as the client sent it
  std::string method;
  std::string version;
  std::string referer;
  std::string user_agent;
  int status = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point arrived;
  bool counted = false;  // holds one of the server's in-flight downloads
  bool headers_seen = false;
};

// What a response hands to the library: the plan (with its own bytes) and
// the file version its spans point into.
struct Body {
  std::shared_ptr<const MappedVersion> version;
  ResponsePlan plan;
};

struct Server {
  explicit Server(const ServeOptions& given) : options(given) {}

  const ServeOptions& options;
  ServedFiles* files = nullptr;
  ServeRules rules;
  std::atomic<long> in_flight{0};
  std::atomic<unsigned> connections{0};
  std::atomic<bool> draining{false};
  std::mutex log_mutex;
  // Null with --metrics-listen off: then nothing is counted.
  Metrics* metrics = nullptr;
  bool metrics_here = false;  // /metrics on the main listener
  BuildInfo build;
};

std::string MetricsPage(Server* server) {
  MetricsSnapshot values = server->metrics->Snapshot();
  values.open_connections = server->connections.load(std::memory_order_relaxed);
  return RenderMetrics(values, server->build);
}

// A port from 0 to 65535, as digits only: getaddrinfo takes any number and
// keeps its low 16 bits (99999 would listen on 34463).
bool ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(text) <= 65535;
}

// `text` quoted for a log field: quotes and backslashes after a backslash,
// and control bytes escaped, so a line stays one line.
void Quoted(std::string* line, const std::string& text) {
  line->push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      line->push_back('\\');
      line->push_back(static_cast<char>(c));
    } else if (IsPlainByte(c, false)) {
      line->push_back(static_cast<char>(c));
    } else {
      AppendEscapedByte(line, c);
    }
  }
  line->push_back('"');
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

// One line in the Combined Log Format.
void LogExchange(Server* server, MHD_Connection* connection, const Exchange& exchange) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char when[64];
  strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  std::string line = ClientAddress(connection) + " - - " + when + " ";
  Quoted(&line, exchange.method + " " + exchange.target + " " + exchange.version);
  line += " " + std::to_string(exchange.status) + " " +
          (exchange.bytes == 0 ? std::string("-") : std::to_string(exchange.bytes)) + " ";
  Quoted(&line, exchange.referer.empty() ? "-" : exchange.referer);
  line += " ";
  Quoted(&line, exchange.user_agent.empty() ? "-" : exchange.user_agent);
  line += "\n";
  std::lock_guard<std::mutex> lock(server->log_mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void* BeginExchange(void* cls, const char* uri, MHD_Connection*) {
  Exchange* exchange = new Exchange;
  exchange->target = uri;
  if (static_cast<Server*>(cls)->metrics != nullptr) exchange->arrived = std::chrono::steady_clock::now();
  return exchange;
}

void EndExchange(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
  Server* server = static_cast<Server*>(cls);
  Exchange* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return;
  if (exchange->status != 0) {
    LogExchange(server, connection, *exchange);
    if (server->metrics != nullptr) server->metrics->CountRequest(exchange->method, exchange->status, exchange->bytes);
  }
  if (exchange->counted) server->in_flight.fetch_sub(1);
  delete exchange;
  *context = nullptr;
}

// Past --max-connections a new connection is closed at once, so a client
// learns it straight away instead of waiting in the listen queue (where the
// library's own limit would leave it) while the others go on.
MHD_Result Admit(void* cls, const sockaddr*, socklen_t) {
  Server* server = static_cast<Server*>(cls);
  unsigned open = server->connections.load();
  do {
    if (open >= server->options.max_connections) {
      if (server->metrics != nullptr) server->metrics->CountRefusedConnection();
      return MHD_NO;
    }
  } while (!server->connections.compare_exchange_weak(open, open + 1));
  return MHD_YES;
}

void ConnectionChanged(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) static_cast<Server*>(cls)->connections.fetch_sub(1);
}

void FreeBody(void* cls) { delete static_cast<Body*>(cls); }

const char* Field(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result Queue(Server* server, MHD_Connection* connection, Exchange* exchange, std::unique_ptr<Body> body) {
  ResponsePlan& plan = body->plan;
  MHD_Response* response;
  if (!plan.text.empty()) {
    response = MHD_create_response_from_buffer(plan.text.size(), const_cast<char*>(plan.text.data()),
                                               MHD_RESPMEM_MUST_COPY);
    exchange->bytes = plan.text.size();
  } else if (plan.status == 304) {
    // The library states Content-Length: 0 here, not the 200's length. Caches
    // never take a 304's length (RFC 9111, 3.2), and stating the real one
    // makes some clients (wrk's parser) wait for a body that never comes.
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    std::vector<MHD_IoVec> iov(plan.body.size());
    for (size_t i = 0; i < plan.body.size(); ++i) iov[i] = MHD_IoVec{plan.body[i].bytes, plan.body[i].size};
    exchange->bytes = plan.body_size;
    Body* owned = body.get();
    response = MHD_create_response_from_iovec(iov.data(), static_cast<unsigned>(iov.size()), &FreeBody, owned);
    if (response != nullptr) body.release();
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& header : plan.headers)
    MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  if (server->draining.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  exchange->status = plan.status;
  if (exchange->method == MHD_HTTP_METHOD_HEAD) exchange->bytes = 0;
  if (server->metrics != nullptr) {
    auto waited = std::chrono::steady_clock::now() - exchange->arrived;
    server->metrics->CountFirstByte(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  }
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(plan.status), response);
  MHD_destroy_response(response);
  return queued;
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
  // is then what we want: its body is never read.
  if (!exchange->headers_seen) {
    exchange->headers_seen = true;
    exchange->method = method;
    exchange->version = version;
    if (const char* referer = Field(connection, MHD_HTTP_HEADER_REFERER)) exchange->referer = referer;
    if (const char* agent = Field(connection, MHD_HTTP_HEADER_USER_AGENT)) exchange->user_agent = agent;
    if (allowed) return MHD_YES;
  } else if (*upload_size != 0 || exchange->status != 0) {
    *upload_size = 0;  // a body sent with GET is read and dropped
    return MHD_YES;
  }

  auto body = std::make_unique<Body>();
  ResponsePlan& plan = body->plan;
  if (!allowed) {
    PlanError(405, "only GET and HEAD are served", &plan);
    plan.headers.emplace_back("Allow", "GET, HEAD");
    return Queue(server, connection, exchange, std::move(body));
  }
  RequestTarget target = ParseTarget(exchange->target);
  switch (target.kind) {
    case RequestTarget::kHealth:
      PlanError(200, "ok", &plan);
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
  body->version = server->files->Get(target.name);
  if (body->version == nullptr) {
    PlanError(404, "no such file", &plan);
    return Queue(server, connection, exchange, std::move(body));
  }
  RequestFields fields;
  fields.head = head;
  fields.range = Field(connection, MHD_HTTP_HEADER_RANGE);
  fields.if_none_match = Field(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
  fields.if_range = Field(connection, MHD_HTTP_HEADER_IF_RANGE);
  PlanResponse(body->version->image, target, fields, server->rules, &plan);
  if (server->metrics != nullptr) server->metrics->CountAnswer(target.has_tag, head, plan.status);
  if (plan.text.empty() && plan.status != 304) {
    exchange->counted = true;
    server->in_flight.fetch_add(1);
  }
  return Queue(server, connection, exchange, std::move(body));
}

// Opens the listening socket here rather than in the library, so a port in
// use or a bad address is reported as what it is.
UniqueFd Listen(const std::string& option, const std::string& listen) {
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
  if (!fd.valid() || bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0)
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

// Says at start-up which files can carry a tag, and why the others cannot.
void ListFiles(Server* server, int directory) {
  std::vector<std::string> names;
  {
    UniqueFd copy(dup(directory));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.valid() ? fdopendir(copy.get()) : nullptr, &closedir);
    if (listing == nullptr) return;
    copy.Release();  // the listing's now
    while (dirent* entry = readdir(listing.get()))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::shared_ptr<const MappedVersion> version = server->files->Get(name);
    if (version == nullptr) {
      struct stat st;
      if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        std::cerr << "stubtool: not serving " << OneLine(name) << ": it cannot be opened and mapped\n";
      continue;
    }
    const ServedImage& image = version->image;
    if (image.refusal == tag::SiteRefusal::kNone)
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes), tags stamped\n";
    else
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes) untagged only: "
                << OneLine(SiteRefusalText(name, image.refusal, image.site)) << "\n";
  }
}

}  // namespace

void RunServe(const ServeOptions& options) {
  // The library drops a header holding a line break, silently: every
  // response would go out with no Cache-Control at all.
  for (unsigned char c : options.cache_control)
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw UsageError("--cache-control must be one line of text");
  std::optional<Pattern> pattern;
  if (options.tag_pattern) pattern.emplace(*options.tag_pattern);
  Server server(options);
  server.rules.cache_control = options.cache_control;
  if (pattern) server.rules.tag_allowed = [&pattern](const std::string& tag) { return pattern->Matches(tag); };
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

  UniqueFd directory(open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) throw Error("cannot serve " + options.directory + ": " + std::strerror(errno));
  InheritedListener inherited = TakeInheritedListener();
  if (inherited.passed && options.listen_given)
    throw UsageError("systemd passed a listening socket: --listen cannot be given as well");
  if (inherited.passed && inherited.fd < 0) throw Error(inherited.error);
  UniqueFd listener = inherited.passed ? UniqueFd(inherited.fd) : Listen("--listen", options.listen);
  const std::string bound = BoundAddress(listener.get()) + (inherited.passed ? " (socket from systemd)" : "");
  Metrics metrics;
  if (options.metrics_listen != "off") {
    server.metrics = &metrics;
    server.build = BuildInfo{STUBTOOL_VERSION, MHD_get_version()};
    server.metrics_here = options.metrics_listen.empty();
  }
  MetricsListener metrics_listener;  // stopped before `server` goes
  if (!options.metrics_listen.empty() && options.metrics_listen != "off") {
    UniqueFd fd = Listen("--metrics-listen", options.metrics_listen);
    const std::string address = BoundAddress(fd.get());
    if (!metrics_listener.Start(std::move(fd), [&server] { return MetricsPage(&server); }))
      throw Error("cannot start the metrics listener on " + options.metrics_listen);
    std::cerr << "stubtool: metrics on " << address << "\n";
  }
  ServedFiles files(directory.get());
  server.files = &files;
  ListFiles(&server, directory.get());

  // Before the library starts its threads, which inherit the signal mask.
  HoldStopSignals();
  // Stopped (and its callbacks done with `server` and `files`) before they go.
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> daemon(
      MHD_start_daemon(
          MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, &Admit, &server, &Answer, &server,
          MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
          // Admit's limit is the one that counts. The library splits its own
          // between the pool's threads; each share must hold them all.
          MHD_OPTION_CONNECTION_LIMIT, options.max_connections * threads, MHD_OPTION_CONNECTION_TIMEOUT,
          options.idle_timeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.max_request_bytes,
          MHD_OPTION_NOTIFY_CONNECTION, &ConnectionChanged, &server, MHD_OPTION_URI_LOG_CALLBACK, &BeginExchange,
          &server, MHD_OPTION_NOTIFY_COMPLETED, &EndExchange, &server, MHD_OPTION_END),
      &MHD_stop_daemon);
  if (daemon == nullptr) throw Error("cannot start the HTTP server on " + options.listen);
  listener.Release();  // the library's now: it closes it when it stops
  std::cerr << "stubtool: listening on " << bound << std::endl;
  NotifySystemd("READY=1");

  // Between signals, let go of deleted and replaced files now and then.
  while (!WaitForStop(options.sweep)) files.DropStale();
  server.draining = true;
  NotifySystemd("STOPPING=1");
  // The listener, handed back. From here new connections are refused, but
  // it is closed only once the library's threads have stopped: they may
  // still hold it in their event sets, and a new descriptor with its number
  // would take its place there. A socket that systemd passed stays
  // listening: systemd keeps it, and connections wait in it for the next start.
  UniqueFd quiet(MHD_quiesce_daemon(daemon.get()));
  if (quiet.valid() && !inherited.passed) shutdown(quiet.get(), SHUT_RDWR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.drain_seconds);
  while (server.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long unfinished = server.in_flight.load();
  daemon.reset();
  quiet.Reset();
  std::cerr << "stubtool: stopped";
  if (unfinished > 0) std::cerr << ", " << unfinished << " downloads cut short after " << options.drain_seconds << " s";
  std::cerr << "\n";
}

}  // namespace stubtool
