// The server's counters and their page in the Prometheus text format. The
// end-to-end test reads the page of a running server with a real parser;
// these pin what a count means and the page's exact lines.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/metrics.h"

namespace stubtool {
namespace {

// Splits at each newline, so the page's trailing newline yields no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// name{labels} -> value, for every sample line.
std::map<std::string, std::string> Samples(const std::string& text) {
  // Each key is everything before the line's last blank, that is the name with its braces, so a
  // label value holding a blank stays in the key; comment and blank lines are skipped, and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> samples;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

TEST(ServeMetricsTest, EveryFamilyIsDeclaredOnceBeforeItsSamples) {
  MetricsSnapshot values;
  std::string page = RenderMetrics(values, BuildInfo{"0.1.0", "0.9.75"});
  ASSERT_FALSE(page.empty());
  // The text format wants the last line ended too, so the page must close with a newline.
  EXPECT_EQ('\n', page.back());
  std::set<std::string> typed;
  std::string current;
  for (const std::string& line : Lines(page)) {
    // Only TYPE lines open a family; HELP lines are passed over wherever they stand.
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name runs from after "# TYPE " to the next blank, which comes before the type word.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      // insert reports false in second when the name was already declared.
      EXPECT_TRUE(typed.insert(name).second) << name << " declared twice";
      current = name;
      continue;
    }
    // A sample's name ends at its label brace or, with no labels, at the blank before its value; a
    // sample before any TYPE line is compared against an empty family and fails.
    std::string name = line.substr(0, line.find_first_of("{ "));
    // A histogram's samples carry suffixes of its family's name.
    bool belongs = name == current || name == current + "_bucket" || name == current + "_sum" ||
                   name == current + "_count";
    EXPECT_TRUE(belongs) << line << " follows the family " << current;
  }
  // Each listed family must be declared exactly once; a family beyond this list is not refused
  // here.
  for (const char* family :
       {"stubtool_serve_requests_total", "stubtool_serve_sent_bytes_total", "stubtool_serve_stamped_responses_total",
        "stubtool_serve_refusals_total", "stubtool_serve_open_connections", "stubtool_serve_refused_connections_total",
        "stubtool_serve_access_log_dropped_lines_total", "stubtool_serve_first_byte_seconds", "stubtool_serve_mapped_files", "stubtool_serve_mapped_bytes",
        "stubtool_serve_build_info"})
    EXPECT_EQ(1u, typed.count(family)) << family;
}

TEST(ServeMetricsTest, PageShowsEachValueUnderItsLabels) {
  MetricsSnapshot v;
  // Indices are [method][status class]: method 0 GET, 1 HEAD, 2 other; class 0 is 1xx up to 4 for
  // 5xx.
  v.requests[0][1] = 7;   // GET 2xx
  v.requests[1][2] = 3;   // HEAD 3xx
  v.requests[2][3] = 2;   // other 4xx
  v.requests[0][4] = 1;   // GET 5xx
  // 2 to the 40th, 1099511627776, checks that a count past 32 bits prints whole.
  v.sent_bytes = 1ull << 40;
  v.stamped = 5;
  v.refusals[static_cast<size_t>(Refusal::kMalformedHead)] = 10;
  v.refusals[static_cast<size_t>(Refusal::kMalformedQuery)] = 11;
  v.refusals[static_cast<size_t>(Refusal::kTagRefused)] = 12;
  v.refusals[static_cast<size_t>(Refusal::kTagNotIssued)] = 13;
  v.refusals[static_cast<size_t>(Refusal::kNotTaggable)] = 14;
  v.open_connections = 42;
  v.refused_connections = 9;
  v.log_dropped = 77;
  v.mapped_files = 4;
  v.mapped_bytes = 5000000000ull;
  // The snapshot's buckets hold per-bucket counts and the page adds them up: 2 at 0.5 ms, 1 at 5
  // ms and 1 past the last bound give 2, 2, 3, 3 and 4 below.
  v.first_byte[0] = 2;                      // <= 0.5 ms
  v.first_byte[3] = 1;                      // <= 5 ms
  v.first_byte[kFirstByteBuckets - 1] = 1;  // past 10 s
  // Kept in microseconds; on the page 12500001 becomes 12.500001 seconds.
  v.first_byte_microseconds = 12500001;
  auto s = Samples(RenderMetrics(v, BuildInfo{"0.1.0", "0.9.75"}));

  const std::map<std::string, std::string> expected = {
      {"stubtool_serve_requests_total{method=\"GET\",code=\"2xx\"}", "7"},
      {"stubtool_serve_requests_total{method=\"HEAD\",code=\"3xx\"}", "3"},
      {"stubtool_serve_requests_total{method=\"other\",code=\"4xx\"}", "2"},
      {"stubtool_serve_requests_total{method=\"GET\",code=\"5xx\"}", "1"},
      {"stubtool_serve_requests_total{method=\"HEAD\",code=\"2xx\"}", "0"},
      {"stubtool_serve_sent_bytes_total", "1099511627776"},
      {"stubtool_serve_stamped_responses_total", "5"},
      {"stubtool_serve_refusals_total{reason=\"malformed_head\"}", "10"},
      {"stubtool_serve_refusals_total{reason=\"malformed_query\"}", "11"},
      {"stubtool_serve_refusals_total{reason=\"tag_refused\"}", "12"},
      {"stubtool_serve_refusals_total{reason=\"tag_not_issued\"}", "13"},
      {"stubtool_serve_refusals_total{reason=\"not_taggable\"}", "14"},
      {"stubtool_serve_open_connections", "42"},
      {"stubtool_serve_refused_connections_total", "9"},
      {"stubtool_serve_access_log_dropped_lines_total", "77"},
      {"stubtool_serve_mapped_files", "4"},
      {"stubtool_serve_mapped_bytes", "5000000000"},
      // Buckets count every latency at or below their bound.
      {"stubtool_serve_first_byte_seconds_bucket{le=\"0.0005\"}", "2"},
      {"stubtool_serve_first_byte_seconds_bucket{le=\"0.0025\"}", "2"},
      {"stubtool_serve_first_byte_seconds_bucket{le=\"0.005\"}", "3"},
      {"stubtool_serve_first_byte_seconds_bucket{le=\"10\"}", "3"},
      {"stubtool_serve_first_byte_seconds_bucket{le=\"+Inf\"}", "4"},
      {"stubtool_serve_first_byte_seconds_count", "4"},
      {"stubtool_serve_first_byte_seconds_sum", "12.500001"},
      {"stubtool_serve_build_info{version=\"0.1.0\",libmicrohttpd=\"0.9.75\"}", "1"},
  };
  // Only the listed series are checked for values; the series count below bounds how many request
  // series there are.
  for (const auto& [name, value] : expected) {
    auto found = s.find(name);
    ASSERT_NE(s.end(), found) << name << " is missing";
    EXPECT_EQ(value, found->second) << name;
  }
  // 1xx is never sent: not listed. Every other method and class is, at zero too.
  EXPECT_EQ(0u, s.count("stubtool_serve_requests_total{method=\"GET\",code=\"1xx\"}"));
  size_t request_series = 0;
  // Counts every requests_total series; with 1xx left out, the page has one per method for each
  // class but one.
  for (const auto& sample : s) request_series += sample.first.rfind("stubtool_serve_requests_total{", 0) == 0;
  EXPECT_EQ(kMethods * (kStatusClasses - 1), request_series);
}

TEST(ServeMetricsTest, LabelValuesAreEscaped) {
  // The version carries a quote, a backslash and a newline; in the label each becomes a backslash
  // escape, the newline as backslash n.
  auto s = Samples(RenderMetrics(MetricsSnapshot{}, BuildInfo{"1\"2\\3\n4", "x"}));
  EXPECT_EQ(1u, s.count("stubtool_serve_build_info{version=\"1\\\"2\\\\3\\n4\",libmicrohttpd=\"x\"}"));
}

TEST(ServeMetricsTest, LatenciesFallInTheBucketOfTheirBound) {
  struct Case {
    uint64_t microseconds;
    size_t bucket;
  };
  // Each bound includes its value: 500 us stays in bucket 0 and 501 moves to 1; 10000000 us, 10 s,
  // is the last bound, in bucket 13, and anything above falls in 14, up to the largest signed
  // 64-bit value.
  const Case cases[] = {
      {0, 0}, {500, 0}, {501, 1}, {1000, 1}, {2500, 2}, {9999999, 13}, {10000000, 13}, {10000001, 14},
      {~0ull >> 1, 14},
  };
  for (const Case& c : cases) {
    // A fresh Metrics per case, so each snapshot holds exactly one latency.
    Metrics metrics;
    metrics.CountFirstByte(c.microseconds);
    MetricsSnapshot s = metrics.Snapshot();
    for (size_t b = 0; b < kFirstByteBuckets; ++b)
      EXPECT_EQ(b == c.bucket ? 1u : 0u, s.first_byte[b]) << c.microseconds << " us, bucket " << b;
    // The sum keeps the exact microseconds, not a value rounded to a bucket.
    EXPECT_EQ(c.microseconds, s.first_byte_microseconds);
  }
}

TEST(ServeMetricsTest, AnswersCountAsStampedOrRefused) {
  struct Case {
    bool has_tag, head;
    int status;
    uint64_t stamped;
    int refusal;  // index into refusals, or -1
  };
  // Only a tagged GET answered 200 or 206 counts as stamped; an untagged answer, 304 and 416 are
  // neither stamped nor refused; 400, 403 and 409 each map to one refusal reason, HEAD or not.
  const Case cases[] = {
      {true, false, 200, 1, -1},
      {true, false, 206, 1, -1},
      {true, true, 200, 0, -1},   // a HEAD sends no stamped bytes
      {false, false, 200, 0, -1},  // the file as it is
      {true, false, 304, 0, -1},
      {true, false, 416, 0, -1},
      {true, false, 400, 0, static_cast<int>(Refusal::kTagRefused)},
      {true, false, 403, 0, static_cast<int>(Refusal::kTagNotIssued)},
      {true, true, 409, 0, static_cast<int>(Refusal::kNotTaggable)},
  };
  for (const Case& c : cases) {
    Metrics metrics;
    metrics.CountAnswer(c.has_tag, c.head, c.status);
    MetricsSnapshot s = metrics.Snapshot();
    EXPECT_EQ(c.stamped, s.stamped) << c.status << (c.head ? " HEAD" : " GET");
    // Every other reason must stay at zero, so one answer counts under one reason at most.
    for (size_t r = 0; r < kRefusals; ++r)
      EXPECT_EQ(static_cast<int>(r) == c.refusal ? 1u : 0u, s.refusals[r]) << c.status << ", reason " << r;
  }
}

TEST(ServeMetricsTest, RequestsCountByMethodAndClass) {
  Metrics metrics;
  // A method other than GET or HEAD, here POST, counts under index 2; bytes add up across methods:
  // 100 + 0 + 29 + 10 = 139.
  metrics.CountRequest("GET", 206, 100);
  metrics.CountRequest("HEAD", 200, 0);
  metrics.CountRequest("POST", 405, 29);
  metrics.CountRequest("GET", 503, 10);
  MetricsSnapshot s = metrics.Snapshot();
  EXPECT_EQ(1u, s.requests[0][1]);
  EXPECT_EQ(1u, s.requests[1][1]);
  EXPECT_EQ(1u, s.requests[2][3]);
  EXPECT_EQ(1u, s.requests[0][4]);
  EXPECT_EQ(139u, s.sent_bytes);
}

TEST(ServeMetricsTest, CountsFromManyThreadsAddUp) {
  Metrics metrics;
  // 4 threads of 100000 calls each; an update lost between threads would leave a total short.
  constexpr int kThreads = 4, kEach = 100000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kEach; ++i) {
        metrics.CountRequest("GET", 200, 3);
        metrics.CountFirstByte(700);
      }
    });
  for (auto& t : threads) t.join();
  MetricsSnapshot s = metrics.Snapshot();
  EXPECT_EQ(uint64_t{kThreads} * kEach, s.requests[0][1]);
  EXPECT_EQ(uint64_t{kThreads} * kEach * 3, s.sent_bytes);
  // 700 us is above 500 and at most 1000, so every sample is in bucket 1; the sum is 400000 times
  // 700, 280000000.
  EXPECT_EQ(uint64_t{kThreads} * kEach, s.first_byte[1]);
  EXPECT_EQ(uint64_t{kThreads} * kEach * 700, s.first_byte_microseconds);
}

}  // namespace
}  // namespace stubtool
