// The server's shared state, for the serve library's own parts (listener,
// connection events, routing, responding, the served directory, lifecycle):
// what one connection, one request and one response hold, what a reload
// replaces, and the server that owns them. Not for use outside serve/.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "serve/connection_guard.h"
#include "serve/encoding.h"
#include "serve/forwarded.h"
#include "serve/metrics.h"
#include "serve/serve.h"
#include "serve/serve_files.h"
#include "serve/serve_plan.h"
#include "serve/tag_pattern.h"

namespace stubtool {

class AccessLog;
class DeliveryWatch;
class PieceCache;

// The parts' names, kept out of the library's public namespace.
namespace serving {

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
  bool cut_logged = false;  // the request the guard cut has its line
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

// One per run: every callback of the library is given it.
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

}  // namespace serving
}  // namespace stubtool
