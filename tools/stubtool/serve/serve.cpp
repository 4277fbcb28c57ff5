// stubtool serve's lifecycle: start-up (the checks that need the machine,
// the directory, the listeners, the library), the signal loop (reload,
// sweep) and the drain. The parts it starts are serve/'s other files.
#include "serve/serve.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/unique_fd.h"
#include "serve/access_log.h"
#include "serve/connection_events.h"
#include "serve/delivery_watch.h"
#include "serve/descriptor_limit.h"
#include "serve/listener.h"
#include "serve/metrics_listener.h"
#include "serve/piece_cache.h"
#include "serve/request_memory.h"
#include "serve/routing.h"
#include "serve/served_directory.h"
#include "serve/server_signals.h"
#include "serve/server_state.h"
#include "serve/systemd_socket.h"

namespace stubtool {

using namespace serving;

namespace {

// Access log lines waiting for a slow reader; past it they are dropped.
constexpr size_t kLogQueueBytes = 4u << 20;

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
  MainListener listener = OpenMainListener(options);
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
  if (!listener.from_systemd) Listen(listener.fd.get(), kListenBacklog, options.listen);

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
    Listen(metrics_socket.get(), 64, options.metrics_listen);
    if (!metrics_listener.Start(std::move(metrics_socket), [&server] { return MetricsPage(&server); }, limits))
      throw Error("cannot start the metrics listener on " + options.metrics_listen);
    std::cerr << "stubtool: metrics on " << address << "\n";
  }
  // Stopped (and its callbacks done with `server`) before they go.
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> daemon(
      MHD_start_daemon(
          MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, &Admit, &server, &Answer, &server,
          MHD_OPTION_LISTEN_SOCKET, listener.fd.get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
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
  listener.fd.Release();  // the library's now: it closes it when it stops
  if (!trusted.empty())
    std::cerr << "stubtool: clients named by X-Forwarded-For from " << trusted.Text() << "\n";
  std::cerr << "stubtool: listening on " << listener.bound << std::endl;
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
  if (quiet.valid() && !listener.from_systemd) shutdown(quiet.get(), SHUT_RDWR);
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
