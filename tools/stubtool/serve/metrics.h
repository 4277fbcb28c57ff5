// The server's counters, and their page for GET /metrics in the Prometheus
// text format (version 0.0.4). Workers add to relaxed atomics and never take
// a lock; a scrape reads each counter on its own, so a scrape taken while a
// request ends may see it in one counter and not yet in another.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

#include "serve/encoding.h"

namespace stubtool {

// Requests the server refuses, by reason.
enum class Refusal {
  kMalformedHead,   // 400 or 501: framing in doubt, Host missing or doubled, a zero byte in the target
  kMalformedQuery,  // 400: the query cannot be read
  kTagRefused,      // 400: a tag the stub would refuse
  kTagNotIssued,    // 403: outside --tag-pattern
  kNotTaggable,     // 409: the file cannot carry a tag, or not that one
};
constexpr size_t kRefusals = 5;

// Upper bounds, in microseconds, of the first-byte latency histogram's
// buckets (0.5 ms to 10 s); a last bucket (+Inf) takes the rest.
constexpr uint64_t kFirstByteBounds[] = {500,    1000,   2500,    5000,    10000,   25000,   50000,
                                         100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
constexpr size_t kFirstByteBuckets = sizeof kFirstByteBounds / sizeof kFirstByteBounds[0] + 1;

constexpr size_t kMethods = 3;        // GET, HEAD, any other
constexpr size_t kStatusClasses = 5;  // 1xx to 5xx

// The counters' values at one moment: what the page is rendered from.
struct MetricsSnapshot {
  uint64_t requests[kMethods][kStatusClasses] = {};
  uint64_t sent_bytes = 0;
  uint64_t stamped = 0;
  uint64_t refusals[kRefusals] = {};
  uint64_t open_connections = 0;
  uint64_t refused_connections = 0;
  uint64_t log_dropped = 0;  // access log lines
  uint64_t first_byte[kFirstByteBuckets] = {};  // per bucket, not summed up
  uint64_t first_byte_microseconds = 0;         // all the latencies added up
  uint64_t mapped_files = 0;
  uint64_t mapped_bytes = 0;
  // Compressed responses (index: Coding; identity's are the rest), and the
  // pieces they are spliced from.
  uint64_t coded_responses[kCodings] = {};
  uint64_t coded_bytes[kCodings] = {};
  uint64_t piece_not_ready = 0;  // identity sent because a coding's piece was not ready
  uint64_t pieces_pending = 0;
  uint64_t pieces_built = 0;
  uint64_t pieces_reused = 0;
  double piece_build_seconds = 0;
  uint64_t piece_bytes = 0;
};

struct BuildInfo {
  std::string version;      // stubtool's
  std::string microhttpd;   // the HTTP library's, as it reports it at run time
};

// The page: every family with its HELP and TYPE lines, every label set the
// server can produce listed even at zero, so a rate never starts from a
// missing series.
std::string RenderMetrics(const MetricsSnapshot& values, const BuildInfo& build);

// The content type of the page.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
 public:
  // One request as logged: its method, final status and the body bytes sent.
  void CountRequest(std::string_view method, int status, uint64_t body_bytes);
  // A planned answer to a file request: a refusal counted by its reason, a
  // download with a stamped tag as stamped. (A malformed query is refused
  // before any plan: CountRefusal.)
  void CountAnswer(bool has_tag, bool head, int status);
  void CountRefusal(Refusal reason);
  // From the request line's arrival to the answer handed to the library,
  // which starts sending it in the same turn of the worker.
  void CountFirstByte(uint64_t microseconds);
  // A response as logged, by the coding of its body.
  void CountCoding(Coding coding, uint64_t body_bytes);
  // A coding was asked for, but no piece of it was ready.
  void CountPieceNotReady();

  // All but what others count (the connections, open and refused, and the
  // access log's dropped lines): the sums of the shards.
  MetricsSnapshot Snapshot() const;

 private:
  // One set of counters per worker thread (threads past kShards share), on
  // cache lines of its own: a worker adds to memory no other core writes,
  // and only a scrape reads across them.
  struct alignas(64) Shard {
    std::atomic<uint64_t> requests[kMethods][kStatusClasses] = {};
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<uint64_t> stamped{0};
    std::atomic<uint64_t> refusals[kRefusals] = {};
    std::atomic<uint64_t> first_byte[kFirstByteBuckets] = {};
    std::atomic<uint64_t> first_byte_microseconds{0};
    std::atomic<uint64_t> coded_responses[kCodings] = {};
    std::atomic<uint64_t> coded_bytes[kCodings] = {};
    std::atomic<uint64_t> piece_not_ready{0};
  };
  static constexpr size_t kShards = 16;

  Shard& Mine();

  Shard shards_[kShards];
};

// The files the process holds mapped. Process-wide, as the mappings are:
// a version stays mapped while any download still sends from it, past the
// time the server has let go of it.
void CountMapping(int64_t files, int64_t bytes);
void ReadMappings(uint64_t* files, uint64_t* bytes);

}  // namespace stubtool
