/*
 * Keeps the server's counters sharded per worker thread and renders them as a Prometheus text
 * page. Each Count method picks the calling thread's shard through Mine and adds to it with
 * relaxed atomics. Snapshot sums all the shards into a MetricsSnapshot and adds the process-wide
 * mapping gauges, which CountMapping adjusts and ReadMappings clamps. RenderMetrics then writes
 * every family through the Page builder, listing each label combination even at zero, and turns
 * the histogram's per-bucket counts into cumulative ones.
 */
#include "serve/metrics.h"

#include <cstdio>

namespace stubtool {
namespace {

// Relaxed ordering is enough: each counter only needs its own additions to be atomic, not ordered
// against other memory.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by MethodIndex's result, so the order here must match it.
constexpr const char* kMethodNames[kMethods] = {"GET", "HEAD", "other"};

// Indexed by the Refusal enum's values, so the order must follow the enum's declaration.
constexpr const char* kRefusalReasons[kRefusals] = {"malformed_head", "malformed_query", "tag_refused",
                                                     "tag_not_issued", "not_taggable"};

// Signed, as CountMapping takes negative deltas; ReadMappings clamps a momentary negative value to
// zero.
std::atomic<int64_t> g_mapped_files{0};
std::atomic<int64_t> g_mapped_bytes{0};

size_t MethodIndex(std::string_view method) {
  if (method == "GET") return 0;
  if (method == "HEAD") return 1;
  // Any method besides GET and HEAD lands in the "other" row.
  return 2;
}

// A label value with the three characters the format escapes.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Accumulates the page text: Family writes a family's HELP and TYPE lines, Sample writes one value
// line, and Take hands out the whole text by move.
class Page {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name_and_labels, uint64_t value) {
    text_ += name_and_labels + " " + std::to_string(value) + "\n";
  }
  // For values already formatted as text, such as seconds with a fraction.
  void Sample(const std::string& name_and_labels, const char* value) {
    text_ += name_and_labels + " " + value + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Microseconds as seconds in decimal, without trailing zeros: 2500 is
// "0.0025", 1000000 is "1".
std::string Seconds(uint64_t microseconds) {
  char text[40];
  // Whole seconds, a dot, then exactly six digits of the remainder: 2500 prints "0.002500" before
  // trimming.
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(microseconds / 1000000),
                static_cast<unsigned long long>(microseconds % 1000000));
  std::string seconds = text;
  while (seconds.back() == '0') seconds.pop_back();
  if (seconds.back() == '.') seconds.pop_back();
  return seconds;
}

}  // namespace

Metrics::Shard& Metrics::Mine() {
  static std::atomic<size_t> next{0};
  // Each thread draws a number once, on its first call, and keeps it: the 17th thread shares shard
  // 0 with the first.
  thread_local const size_t mine = next.fetch_add(1, kRelaxed) % kShards;
  return shards_[mine];
}

void Metrics::CountRequest(std::string_view method, int status, uint64_t body_bytes) {
  // Status 404 gives class index 3 (4xx); anything outside 100 to 599 is filed under index 4, the
  // 5xx column.
  size_t status_class = status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : 4;
  Shard& shard = Mine();
  shard.requests[MethodIndex(method)][status_class].fetch_add(1, kRelaxed);
  // Skips the atomic add when nothing was sent.
  if (body_bytes != 0) shard.sent_bytes.fetch_add(body_bytes, kRelaxed);
}

void Metrics::CountAnswer(bool has_tag, bool head, int status) {
  switch (status) {
    case 200:
    case 206:
      // Only a non-HEAD download that carried a tag counts as stamped, since a HEAD sends no
      // stamped bytes.
      if (has_tag && !head) Mine().stamped.fetch_add(1, kRelaxed);
      break;
    // Statuses not listed here fall through and add nothing.
    case 400:
      CountRefusal(Refusal::kTagRefused);
      break;
    case 403:
      CountRefusal(Refusal::kTagNotIssued);
      break;
    case 409:
      CountRefusal(Refusal::kNotTaggable);
      break;
  }
}

void Metrics::CountRefusal(Refusal reason) { Mine().refusals[static_cast<size_t>(reason)].fetch_add(1, kRelaxed); }

void Metrics::CountFirstByte(uint64_t microseconds) {
  size_t bucket = 0;
  while (bucket + 1 < kFirstByteBuckets && microseconds > kFirstByteBounds[bucket]) ++bucket;
  Shard& shard = Mine();
  shard.first_byte[bucket].fetch_add(1, kRelaxed);
  shard.first_byte_microseconds.fetch_add(microseconds, kRelaxed);
}

void Metrics::CountCoding(Coding coding, uint64_t body_bytes) {
  Shard& shard = Mine();
  shard.coded_responses[static_cast<size_t>(coding)].fetch_add(1, kRelaxed);
  if (body_bytes != 0) shard.coded_bytes[static_cast<size_t>(coding)].fetch_add(body_bytes, kRelaxed);
}

void Metrics::CountPieceNotReady() { Mine().piece_not_ready.fetch_add(1, kRelaxed); }

// Loads each counter separately, so the sums do not come from one atomic moment. Open connections,
// refused connections, log drops and the piece figures stay zero here for the caller to fill.
MetricsSnapshot Metrics::Snapshot() const {
  MetricsSnapshot s;
  for (const Shard& shard : shards_) {
    for (size_t m = 0; m < kMethods; ++m)
      for (size_t c = 0; c < kStatusClasses; ++c) s.requests[m][c] += shard.requests[m][c].load(kRelaxed);
    s.sent_bytes += shard.sent_bytes.load(kRelaxed);
    s.stamped += shard.stamped.load(kRelaxed);
    for (size_t r = 0; r < kRefusals; ++r) s.refusals[r] += shard.refusals[r].load(kRelaxed);
    for (size_t b = 0; b < kFirstByteBuckets; ++b) s.first_byte[b] += shard.first_byte[b].load(kRelaxed);
    s.first_byte_microseconds += shard.first_byte_microseconds.load(kRelaxed);
    for (size_t c = 0; c < kCodings; ++c) {
      s.coded_responses[c] += shard.coded_responses[c].load(kRelaxed);
      s.coded_bytes[c] += shard.coded_bytes[c].load(kRelaxed);
    }
    s.piece_not_ready += shard.piece_not_ready.load(kRelaxed);
  }
  ReadMappings(&s.mapped_files, &s.mapped_bytes);
  return s;
}

void CountMapping(int64_t files, int64_t bytes) {
  g_mapped_files.fetch_add(files, kRelaxed);
  g_mapped_bytes.fetch_add(bytes, kRelaxed);
}

void ReadMappings(uint64_t* files, uint64_t* bytes) {
  // Read apart from each other, the two may disagree for a moment; neither
  // is ever below zero for long, but a page must not show a wrapped number.
  int64_t f = g_mapped_files.load(kRelaxed), b = g_mapped_bytes.load(kRelaxed);
  *files = f < 0 ? 0 : static_cast<uint64_t>(f);
  *bytes = b < 0 ? 0 : static_cast<uint64_t>(b);
}

std::string RenderMetrics(const MetricsSnapshot& v, const BuildInfo& build) {
  Page page;
  page.Family("stubtool_serve_requests_total", "counter", "Requests answered, by method and status class.");
  for (size_t m = 0; m < kMethods; ++m)
    for (size_t c = 1; c < kStatusClasses; ++c)  // never a 1xx
      page.Sample(std::string("stubtool_serve_requests_total{method=\"") + kMethodNames[m] + "\",code=\"" +
                      std::to_string(c + 1) + "xx\"}",
                  v.requests[m][c]);
  page.Family("stubtool_serve_sent_bytes_total", "counter", "Response body bytes sent.");
  page.Sample("stubtool_serve_sent_bytes_total", v.sent_bytes);
  page.Family("stubtool_serve_stamped_responses_total", "counter",
              "Downloads answered with a tag stamped into the file (200 or 206).");
  page.Sample("stubtool_serve_stamped_responses_total", v.stamped);
  page.Family("stubtool_serve_refusals_total", "counter",
              "Requests refused, by reason: malformed_head (400, 501), malformed_query and tag_refused (400), "
              "tag_not_issued (403), not_taggable (409).");
  for (size_t r = 0; r < kRefusals; ++r)
    page.Sample(std::string("stubtool_serve_refusals_total{reason=\"") + kRefusalReasons[r] + "\"}", v.refusals[r]);
  page.Family("stubtool_serve_open_connections", "gauge", "Client connections open now.");
  page.Sample("stubtool_serve_open_connections", v.open_connections);
  page.Family("stubtool_serve_refused_connections_total", "counter",
              "Connections closed on arrival, at --max-connections or --max-connections-per-client.");
  page.Sample("stubtool_serve_refused_connections_total", v.refused_connections);
  page.Family("stubtool_serve_access_log_dropped_lines_total", "counter",
              "Access log lines dropped because standard output was not read fast enough.");
  page.Sample("stubtool_serve_access_log_dropped_lines_total", v.log_dropped);

  page.Family("stubtool_serve_first_byte_seconds", "histogram",
              "Time from the request line's arrival to the answer's first byte handed to the connection.");
  uint64_t below = 0;
  // Prometheus buckets are cumulative: below adds each bucket's count to all the ones before it,
  // so per-bucket counts 2, 3, 1 are written as 2, 5, 6, and the last sample, labelled +Inf, holds
  // the total.
  for (size_t b = 0; b < kFirstByteBuckets; ++b) {
    below += v.first_byte[b];
    // The final bucket has no bound in kFirstByteBounds, hence +Inf.
    std::string bound = b + 1 < kFirstByteBuckets ? Seconds(kFirstByteBounds[b]) : "+Inf";
    page.Sample("stubtool_serve_first_byte_seconds_bucket{le=\"" + bound + "\"}", below);
  }
  // The sum goes through Seconds so that it keeps full microsecond precision as a decimal.
  page.Sample("stubtool_serve_first_byte_seconds_sum", Seconds(v.first_byte_microseconds).c_str());
  // The count is the buckets' total, so that it equals the +Inf bucket
  // even when the scrape read the buckets while requests were counted.
  page.Sample("stubtool_serve_first_byte_seconds_count", below);

  page.Family("stubtool_serve_mapped_files", "gauge",
              "File versions mapped, those downloads still send from included.");
  page.Sample("stubtool_serve_mapped_files", v.mapped_files);
  page.Family("stubtool_serve_mapped_bytes", "gauge", "Bytes of the mapped file versions.");
  page.Sample("stubtool_serve_mapped_bytes", v.mapped_bytes);
  page.Family("stubtool_serve_coded_responses_total", "counter",
              "Responses with a body, by its content coding (identity: not compressed).");
  for (size_t c = 0; c < kCodings; ++c)
    page.Sample(std::string("stubtool_serve_coded_responses_total{coding=\"") + CodingName(static_cast<Coding>(c)) +
                    "\"}",
                v.coded_responses[c]);
  page.Family("stubtool_serve_coded_sent_bytes_total", "counter", "Response body bytes sent, by content coding.");
  for (size_t c = 0; c < kCodings; ++c)
    page.Sample(std::string("stubtool_serve_coded_sent_bytes_total{coding=\"") + CodingName(static_cast<Coding>(c)) +
                    "\"}",
                v.coded_bytes[c]);
  page.Family("stubtool_serve_piece_not_ready_total", "counter",
              "Responses that asked for a coding whose piece was not ready yet.");
  page.Sample("stubtool_serve_piece_not_ready_total", v.piece_not_ready);
  page.Family("stubtool_serve_pieces_pending", "gauge", "Compressed pieces queued or being made.");
  page.Sample("stubtool_serve_pieces_pending", v.pieces_pending);
  page.Family("stubtool_serve_pieces_built_total", "counter", "Compressed pieces made.");
  page.Sample("stubtool_serve_pieces_built_total", v.pieces_built);
  page.Family("stubtool_serve_pieces_reused_total", "counter", "Pieces found in the cache directory and checked.");
  page.Sample("stubtool_serve_pieces_reused_total", v.pieces_reused);
  page.Family("stubtool_serve_piece_build_seconds_total", "counter", "Time spent making pieces.");
  // std::to_string on a double prints six decimals, so 1.5 becomes "1.500000".
  page.Sample("stubtool_serve_piece_build_seconds_total", std::to_string(v.piece_build_seconds).c_str());
  page.Family("stubtool_serve_piece_bytes", "gauge", "Bytes of the piece files ready in the cache directory.");
  page.Sample("stubtool_serve_piece_bytes", v.piece_bytes);
  page.Family("stubtool_serve_build_info", "gauge", "The server's version and its HTTP library's; always 1.");
  // Both versions are arbitrary strings that may hold quotes, backslashes or newlines, so they are
  // escaped before going into label values.
  page.Sample("stubtool_serve_build_info{version=\"" + Escaped(build.version) + "\",libmicrohttpd=\"" +
                  Escaped(build.microhttpd) + "\"}",
              1);
  return page.Take();
}

}  // namespace stubtool
