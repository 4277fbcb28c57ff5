// What guards the server against hostile and careless clients, on its own:
// the request head checks, the choice of heads to cut, the access log that
// never waits for its reader, and the limits of a tag pattern.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "serve/access_log.h"
#include "serve/connection_guard.h"
#include "serve/request_checks.h"
#include "serve/tag_pattern.h"

namespace stubtool {
namespace {

TEST(RequestHeadTest, FramingAndHostFaultsAreRefused) {
  using Fields = std::vector<HeaderField>;
  struct Case {
    const char* name;
    const char* version;
    Fields fields;
    int status;
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1", {{"Host", "x"}}, 0},
      {"host with port", "HTTP/1.1", {{"Host", "[::1]:8080"}, {"User-Agent", "a b\tc"}}, 0},
      {"HTTP/1.0 without Host", "HTTP/1.0", {}, 0},
      {"one length", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5"}}, 0},
      {"chunked", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "Chunked"}}, 0},
      {"no Host", "HTTP/1.1", {{"Accept", "*/*"}}, 400},
      {"two Hosts", "HTTP/1.1", {{"Host", "a"}, {"Host", "b"}}, 400},
      {"two Hosts, 1.0", "HTTP/1.0", {{"Host", "a"}, {"host", "a"}}, 400},
      {"Host with a slash", "HTTP/1.1", {{"Host", "a/b"}}, 400},
      {"Host with a blank", "HTTP/1.1", {{"Host", "a b"}}, 400},
      {"two lengths", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "0"}, {"Content-Length", "46"}}, 400},
      {"two equal lengths", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5"}, {"content-length", "5"}}, 400},
      {"a length list", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5, 5"}}, 400},
      {"a signed length", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "+5"}}, 400},
      {"length and chunked", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       400},
      {"chunked in HTTP/1.0", "HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 400},
      {"chunked not last", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, 400},
      {"gzip alone", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, 400},
      {"gzip then chunked", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       501},
      {"blank before the colon", "HTTP/1.1", {{"Host", "x"}, {"X-A ", "1"}}, 400},
      {"tab in a name", "HTTP/1.1", {{"Host", "x"}, {"X\tA", "1"}}, 400},
      {"empty name", "HTTP/1.1", {{"Host", "x"}, {"", "1"}}, 400},
      {"control byte in a value: the log escapes it", "HTTP/1.1", {{"Host", "x"}, {"X-A", "a\x01z"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadVerdict verdict = CheckRequestHead(c.version, c.fields);
    EXPECT_EQ(c.status, verdict.status) << verdict.reason;
    EXPECT_EQ(c.status == 0, verdict.reason.empty());
  }
}

TEST(HeadsToCutTest, PastTheDeadlineThenTheLargestOverTheBudget) {
  using std::chrono::seconds;
  const Clock::duration deadline = seconds(10);
  struct Case {
    const char* name;
    std::vector<HeadState> heads;
    uint64_t budget;
    std::vector<size_t> cut;
  };
  const Case cases[] = {
      {"none", {}, 100, {}},
      {"young and small", {{seconds(1), 10}, {seconds(9), 90}}, 100, {}},
      {"at the deadline", {{seconds(10), 0}, {seconds(1), 5}}, 100, {0}},
      {"over the budget: the largest go", {{seconds(1), 60}, {seconds(1), 30}, {seconds(1), 50}}, 100, {0}},
      {"over by far", {{seconds(1), 60}, {seconds(1), 30}, {seconds(1), 50}}, 20, {0, 2, 1}},
      {"old heads do not count against the budget", {{seconds(11), 500}, {seconds(1), 90}}, 100, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cut, HeadsToCut(c.heads, deadline, c.budget));
  }
}

// A connection the guard watches, on one end of a socket pair: the other
// end sees whether the guard shut it.
struct Watched {
  GuardedConnection connection;
  int peer = -1;
  Watched() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      connection.fd = fds[0];
      peer = fds[1];
    }
  }
  ~Watched() {
    close(connection.fd);
    close(peer);
  }
  bool Shut() const {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(ConnectionGuardTest, AtItsMemoryAdmissionTakesThePlaceOfTheOldestHead) {
  ConnectionGuard::Limits limits;
  limits.memory_connections = 2;
  limits.max_per_client = 0;
  ConnectionGuard guard(limits);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const sockaddr* from = reinterpret_cast<const sockaddr*>(&address);
  Watched oldest, answered, newer, later;
  ASSERT_TRUE(guard.Admit(from));
  guard.Opened(&oldest.connection, oldest.connection.fd);
  ASSERT_TRUE(guard.Admit(from));
  guard.Opened(&answered.connection, answered.connection.fd);
  guard.HeadDone(&answered.connection);  // being answered: never cut for room
  // At the limit: the oldest unfinished head makes room, at once.
  EXPECT_TRUE(guard.Admit(from));
  EXPECT_EQ(CutReason::kHeadBudget, oldest.connection.cut);
  EXPECT_TRUE(oldest.Shut());
  EXPECT_FALSE(answered.Shut());
  guard.Opened(&newer.connection, newer.connection.fd);
  guard.HeadDone(&newer.connection);
  // Every connection counted is being answered: refused, nothing cut.
  EXPECT_FALSE(guard.Admit(from));
  EXPECT_EQ(1u, guard.refused());
  EXPECT_FALSE(answered.Shut());
  EXPECT_FALSE(newer.Shut());
  // The one cut has gone; the next head begun is the one to go next.
  EXPECT_EQ(CutReason::kHeadBudget, guard.Closed(&oldest.connection));
  guard.HeadBegins(&newer.connection);
  EXPECT_TRUE(guard.Admit(from));
  EXPECT_TRUE(newer.Shut());
  EXPECT_FALSE(answered.Shut());
  guard.Opened(&later.connection, later.connection.fd);
  EXPECT_EQ(3u, guard.open());
}

TEST(AccessLogTest, CombinedLineEscapesAndSaysHowItEnded) {
  LogEntry entry;
  entry.client = "127.0.0.1";
  entry.when = 0;
  entry.request = "GET /a\"b\\c\n HTTP/1.1";
  entry.status = 200;
  entry.bytes = 15000000;
  entry.user_agent = "probe\x7f";
  entry.end = "cut";
  std::string line = CombinedLine(entry);
  EXPECT_NE(std::string::npos, line.find("\"GET /a\\\"b\\\\c\\x0a HTTP/1.1\" 200 15000000 \"-\" \"probe\\x7f\" cut\n"))
      << line;
  entry.end = "";
  entry.bytes = 0;
  entry.request.clear();
  line = CombinedLine(entry);
  EXPECT_NE(std::string::npos, line.find("\"-\" 200 - \"-\" \"probe\\x7f\"\n")) << line;
}

TEST(AccessLogTest, AStalledReaderCostsLinesNotTime) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  // A pipe already full, as one nobody reads ends up.
  ASSERT_EQ(0, fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK));
  while (write(pipe_fds[1], "fill", 4) == 4) {
  }
  ASSERT_EQ(0, fcntl(pipe_fds[1], F_SETFL, 0));
  AccessLog log(pipe_fds[1], 4096);
  const std::string line(100, 'x');
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) log.Write(line + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_GT(log.Dropped(), 4000u);
  EXPECT_FALSE(log.Close(std::chrono::milliseconds(100))) << "the writer cannot finish: nobody reads";
  signal(SIGPIPE, SIG_IGN);  // as the server has it
  close(pipe_fds[0]);        // the writer, left behind, fails and ends
  // The write end stays open: the writer may still be in a write on it, as
  // the server's is on standard output until the process exits.
}

TEST(AccessLogTest, EveryLineReachesAReader) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  {
    AccessLog log(pipe_fds[1], 1 << 20);
    for (int i = 0; i < 100; ++i) log.Write("line " + std::to_string(i) + "\n");
    EXPECT_TRUE(log.Close(std::chrono::seconds(10)));
    EXPECT_EQ(0u, log.Dropped());
  }
  close(pipe_fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  EXPECT_EQ(0u, all.find("line 0\nline 1\n"));
  EXPECT_NE(std::string::npos, all.find("line 99\n"));
}

TEST(TagPatternTest, MatchesWholeTagsAndRefusesCostlyPatterns) {
  std::string error;
  auto pattern = TagPattern::Compile("brand=[A-Z]{2,12}(&lang=[a-z]{2})?", &error);
  ASSERT_NE(nullptr, pattern) << error;
  EXPECT_TRUE(pattern->Matches("brand=ACME"));
  EXPECT_TRUE(pattern->Matches("brand=ACME&lang=en"));
  EXPECT_FALSE(pattern->Matches("xbrand=ACME"));
  EXPECT_FALSE(pattern->Matches("brand=ACME&lang=eng"));
  auto bytes = TagPattern::Compile("a.b", &error);
  ASSERT_NE(nullptr, bytes);
  EXPECT_TRUE(bytes->Matches("a\xff" "b")) << "a tag is bytes";
  EXPECT_TRUE(bytes->Matches("a\nb"));
  for (const char* refused : {"(", "(.{1,100}){1,100}", "(.{1,30}){1,30}", "(.*){1,1000}", "a{1001}", "\\d+"}) {
    SCOPED_TRACE(refused);
    error.clear();
    EXPECT_EQ(nullptr, TagPattern::Compile(refused, &error));
    EXPECT_FALSE(error.empty());
  }
  // The costliest a pattern within the limits can be: a long tag that
  // almost matches still takes well under a second.
  auto costly = TagPattern::Compile("(.{1,10}){1,30}", &error);
  ASSERT_NE(nullptr, costly) << error;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(costly->Matches(std::string(65534, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace stubtool
