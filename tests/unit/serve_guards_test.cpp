// What guards the server against hostile and careless clients, on its own:
// the request head checks, the choice of heads to cut, the access log that
// never waits for its reader, and the limits of a tag pattern.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "serve/access_log.h"
#include "serve/connection_guard.h"
#include "serve/delivery_watch.h"
#include "serve/descriptor_limit.h"
#include "serve/request_checks.h"
#include "serve/tag_pattern.h"
#include "serve/tcp_stream.h"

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
  // Traced: header names match without regard to case, so Host and host count as two Hosts. Two
  // Content-Length fields are refused even when they are equal. gzip followed by chunked gets 501,
  // while chunked not last, or gzip alone, gets 400. A control byte is accepted, but a bare CR in
  // a value is refused.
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
      {"bare CR hiding a length", "HTTP/1.1", {{"Host", "x"}, {"X-A", "a\rContent-Length: 5"}}, 400},
      {"bare CR ending a value", "HTTP/1.1", {{"Host", "x\r"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadVerdict verdict = CheckRequestHead(c.version, c.fields);
    EXPECT_EQ(c.status, verdict.status) << verdict.reason;
    // A reason is given exactly when the head is refused.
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
  // Each head is given as its age and its bytes. "over by far" is 140 bytes against 20: cutting
  // 60, then 50, then 30 brings it down to 0. "over the budget" is 140 against 100: cutting 60
  // leaves 80. An age equal to the deadline counts as past. In "old heads", the 11-second head is
  // cut and its 500 bytes are not counted, leaving 90.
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

// A TCP connection on loopback: the guard watches the accepting end, whose
// kernel counters say what the other end sent.
struct Loopback {
  // server is the accepted end. address ends up holding the listener's bound address. sent totals
  // what the client wrote, which Send compares with the server's queue.
  UniqueFd client, server;
  sockaddr_in address{};
  uint64_t sent = 0;

  // `receive_buffer`: the client's, set before connecting (0: the default).
  explicit Loopback(int receive_buffer = 0) {
    // The listener closes when the constructor returns; the accepted connection outlives it.
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so bind takes a free port, which getsockname reads back into address
    // for connect.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failure returns early with server left invalid, which each test asserts against first.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    client.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, so the smaller buffer applies from the handshake, when the window is
    // first offered.
    if (receive_buffer != 0)
      setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    server.Reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Sends `n` bytes and waits (a bounded while) until the server's end has
  // them: nothing reads them, as a stalled head is never read whole.
  bool Send(size_t n) {
    std::string bytes(n, 'h');
    if (write(client.get(), bytes.data(), n) != static_cast<ssize_t>(n)) return false;
    sent += n;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // FIONREAD gives the bytes queued unread at the server. As nothing reads them, that count
    // equals the running total once all have arrived. Gives up after 5 seconds.
    for (int queued = 0; std::chrono::steady_clock::now() < deadline;) {
      if (ioctl(server.get(), FIONREAD, &queued) != 0) return false;
      if (static_cast<uint64_t>(queued) == sent) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

TEST(ConnectionGuardTest, AKeptAliveConnectionsHeadCountsOnlyItsOwnBytes) {
  ConnectionGuard::Limits limits;
  limits.head_budget = 1000;
  ConnectionGuard guard(limits);
  Loopback link;
  ASSERT_TRUE(link.server.valid());
  ASSERT_TRUE(guard.Admit(reinterpret_cast<const sockaddr*>(&link.address)));
  GuardedConnection connection;
  guard.Opened(&connection, link.server.get());

  ASSERT_TRUE(link.Send(800));  // the first head, within the budget
  EXPECT_EQ(0u, guard.Sweep());
  guard.HeadDone(&connection);
  ASSERT_TRUE(link.Send(600));  // a body the head announced: not a head
  EXPECT_EQ(0u, guard.Sweep());
  // HeadDone ended counting for the first head at 800. The second head counts from the 1,400 bytes
  // queued now, so the later 300 and 800 give it 1,100, over the 1,000 budget. Counting from the
  // connection's start would have cut at 1,700 instead.
  guard.HeadBegins(&connection);  // its response ended: the second head

  ASSERT_TRUE(link.Send(300));  // 1,700 bytes since the connection opened
  EXPECT_EQ(0u, guard.Sweep()) << "the bytes of the first request counted against the second head";
  EXPECT_EQ(CutReason::kNone, connection.cut);
  ASSERT_TRUE(link.Send(800));  // the second head alone now holds 1,100
  // Sweep returns how many connections it cut.
  EXPECT_EQ(1u, guard.Sweep());
  EXPECT_EQ(CutReason::kHeadBudget, connection.cut);
  // Closed hands back the reason the connection was cut.
  EXPECT_EQ(CutReason::kHeadBudget, guard.Closed(&connection));
}

TEST(DescriptorLimitTest, RaisedToTheHardLimitOrRefusedInOneLine) {
  const uint64_t needed = DescriptorsNeeded(1000, 4, 16);
  EXPECT_GE(needed, 1000u + 4 * 2 + 16) << "a descriptor per connection and each worker's event descriptors";
  struct Case {
    const char* name;
    rlim_t soft, hard;
    bool refuse;
    rlim_t raise_to;
  };
  // Traced: a soft limit that is already enough needs no raise (raise_to 0). A soft limit of 1,024
  // is raised to the hard 524,288, not just to what is needed. With an unlimited hard limit, it is
  // raised to exactly what is needed. A hard limit one short is refused.
  const Case cases[] = {
      {"enough", needed, needed, false, 0},
      {"unlimited", RLIM_INFINITY, RLIM_INFINITY, false, 0},
      {"soft too low: raised to the hard", 1024, 524288, false, 524288},
      {"hard unlimited: raised to what is needed", 1024, RLIM_INFINITY, false, needed},
      {"hard too low", 1024, needed - 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorPlan plan = PlanDescriptors(needed, c.soft, c.hard, 1000, 4);
    EXPECT_EQ(c.refuse, plan.refuse);
    EXPECT_EQ(c.raise_to, plan.raise_to);
    if (c.refuse) {
      // The refusal is one line and prints numbers with thousands separators, 1,000 for 1000.
      EXPECT_EQ(std::string::npos, plan.why.find('\n'));
      EXPECT_NE(std::string::npos, plan.why.find("--max-connections 1,000 with 4 threads needs")) << plan.why;
    }
  }
}

TEST(DeliveryWatchTest, TheBodyBytesAcknowledged) {
  struct Case {
    uint64_t acked, body_end, body, expected;
  };
  // A body of 1,000 bytes ending at 1,300 in the stream (its head and an
  // earlier response before it).
  const Case cases[] = {
      {0, 1300, 1000, 0},        {300, 1300, 1000, 0}, {301, 1300, 1000, 1},
      {1299, 1300, 1000, 999},   {1300, 1300, 1000, 1000}, {5000, 1300, 1000, 1000},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acked);
    // The body takes stream bytes 300 to 1,300, so the count is acked − 300, kept between 0 and
    // 1,000. 301 gives 1, 1,299 gives 999, 5,000 gives 1,000, and anything up to 300 gives 0. An
    // empty body gives 0.
    EXPECT_EQ(c.expected, AckedBodyBytes(c.acked, c.body_end, c.body));
  }
}

// A response written to a client that reads nothing: its line waits for
// the acknowledgement, and is written cut if the client resets first.
TEST(DeliveryWatchTest, LinesWaitForTheClientBoundedAndCutWhenItResets) {
  // A 4,096-byte receive buffer keeps the client's window small, so most of the server's data
  // stays unacknowledged.
  Loopback link(4096);
  ASSERT_TRUE(link.server.valid());
  // Non-blocking, so the loop below writes until the socket buffer is full and then stops instead
  // of blocking.
  ASSERT_EQ(0, fcntl(link.server.get(), F_SETFL, O_NONBLOCK));
  std::string body(1 << 20, 'b');
  size_t written = 0;
  for (ssize_t n; (n = write(link.server.get(), body.data() + written, body.size() - written)) > 0;)
    written += static_cast<size_t>(n);
  ASSERT_GT(written, 64u << 10) << "the server's buffer takes more than the client's window";
  std::vector<LogEntry> lines;
  // The callback collects each line as it is written, with its end marker.
  DeliveryWatch watch([&](const LogEntry& entry, const std::string&) { lines.push_back(entry); });
  const size_t held = DeliveryWatch::kLinesPerConnection;
  // Two more lines than one connection may hold, each claiming the whole written length.
  for (size_t i = 0; i < held + 2; ++i) {
    LogEntry entry;
    entry.request = "GET /" + std::to_string(i) + " HTTP/1.1";
    entry.bytes = written;
    watch.Completed(&link, link.server.get(), entry, "GET");
  }
  ASSERT_EQ(2u, lines.size()) << "past the lines one connection may hold, they are written at once";
  // A line written at once carries no end marker.
  EXPECT_EQ("", lines[0].end);
  // The client has not acknowledged the whole body, so the held lines stay held.
  watch.CheckAll();
  EXPECT_EQ(2u, lines.size()) << "written before the client acknowledged them";
  // The client resets, its window's worth taken: cut, with what it took.
  linger reset{1, 0};
  ASSERT_EQ(0, setsockopt(link.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  link.client.Reset();
  TcpStream stream;
  // Reads the server's end until it sees the reset, for at most 5 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       ReadTcpStream(link.server.get(), &stream) && !stream.peer_closed && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_TRUE(stream.peer_closed);
  // With the peer gone, Check writes the held lines as cut.
  watch.Check(&link, true);
  ASSERT_EQ(held + 2, lines.size());
  EXPECT_EQ("cut", lines[2].end);
  // bytes now counts what the client acknowledged, under half of what was written.
  EXPECT_LT(lines[2].bytes, written / 2);
  // The held lines come out oldest first, so /0 follows the two written at once.
  EXPECT_EQ("GET /0 HTTP/1.1", lines[2].request);
}

// A connection the guard watches, on one end of a socket pair: the other
// end sees whether the guard shut it.
struct Watched {
  GuardedConnection connection;
  int peer = -1;
  // If socketpair fails, peer stays -1 and Shut returns false.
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
    // Zero means end of stream: the guard shut the watched end. MSG_DONTWAIT makes an open, silent
    // pair return -1 at once instead of blocking.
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
  // newer's next head makes it the only unfinished head, so the next admission cuts it.
  guard.HeadBegins(&newer.connection);
  EXPECT_TRUE(guard.Admit(from));
  EXPECT_TRUE(newer.Shut());
  EXPECT_FALSE(answered.Shut());
  guard.Opened(&later.connection, later.connection.fd);
  // answered, newer and later: a connection that was cut but not yet Closed still counts as open,
  // while oldest, which was Closed, does not.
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
  // Traced: the quote and the backslash each get a backslash, the newline becomes \x0a, DEL
  // becomes \x7f, and the end word follows the user agent.
  EXPECT_NE(std::string::npos, line.find("\"GET /a\\\"b\\\\c\\x0a HTTP/1.1\" 200 15000000 \"-\" \"probe\\x7f\" cut\n"))
      << line;
  entry.end = "";
  entry.bytes = 0;
  entry.request.clear();
  line = CombinedLine(entry);
  // An empty request and zero bytes both show as "-", and an empty end adds no word.
  EXPECT_NE(std::string::npos, line.find("\"-\" 200 - \"-\" \"probe\\x7f\"\n")) << line;
}

TEST(AccessLogTest, C1ControlsAndBytesThatAreNotUtf8AreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Latin-1 CSI", "a\x9b" "2Jb", "a\\x9b2Jb"},
      {"every C1 byte alone", "\x80\x85\x9f", "\\x80\\x85\\x9f"},
      {"C1 encoded in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"NEL encoded in UTF-8", "\xc2\x85", "\\xc2\\x85"},
      {"UTF-8 text stays, continuation bytes in 0x80-0x9F too", "caf\xc3\xa9 \xd1\x80 \xe4\xb8\x80 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xd1\x80 \xe4\xb8\x80 \xf0\x9f\x98\x80"},
      {"no-break space stays", "\xc2\xa0", "\xc2\xa0"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"cut sequence", "\xe4\xb8", "\\xe4\\xb8"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a lead byte then ASCII", "\xc3(", "\\xc3("},
  };
  // Well-formed UTF-8 stays, continuation bytes 0x80-0x9F included. C1 code points are escaped
  // byte by byte even when well-formed. An overlong form, a cut sequence, a surrogate and a code
  // point past U+10FFFF are escaped too, and a lead byte before ASCII is escaped alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry entry;
    entry.status = 200;
    entry.user_agent = c.text;
    std::string line = CombinedLine(entry);
    EXPECT_NE(std::string::npos, line.find(" \"" + c.shown + "\"\n")) << line;
    // OneLine on its own escapes the text the same way it appears as the user agent in the full
    // line.
    EXPECT_EQ(c.shown, OneLine(c.text));
  }
}

TEST(AccessLogTest, AStalledReaderCostsLinesNotTime) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  // A pipe already full, as one nobody reads ends up.
  ASSERT_EQ(0, fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK));
  // Fills the pipe in 4-byte writes until the non-blocking write fails, then goes back to
  // blocking, so a direct write would now wait.
  while (write(pipe_fds[1], "fill", 4) == 4) {
  }
  ASSERT_EQ(0, fcntl(pipe_fds[1], F_SETFL, 0));
  AccessLog log(pipe_fds[1], 4096);
  const std::string line(100, 'x');
  auto started = std::chrono::steady_clock::now();
  // 5,000 lines of 101 bytes, 505,000 in all, go to a pipe that takes none: the writes must return
  // at once, and most lines must be dropped.
  for (int i = 0; i < 5000; ++i) log.Write(line + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_GT(log.Dropped(), 4000u);
  EXPECT_FALSE(log.Close(std::chrono::milliseconds(100))) << "the writer cannot finish: nobody reads";
  // Ignoring SIGPIPE makes the writer's blocked write fail with EPIPE once the read end closes,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);  // as the server has it
  close(pipe_fds[0]);        // the writer, left behind, fails and ends
  // The write end stays open: the writer may still be in a write on it, as
  // the server's is on standard output until the process exits.
}

TEST(AccessLogTest, EveryLineReachesAReader) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  {
    // The pipe's buffer takes all 100 short lines, so the writer never waits.
    AccessLog log(pipe_fds[1], 1 << 20);
    for (int i = 0; i < 100; ++i) log.Write("line " + std::to_string(i) + "\n");
    EXPECT_TRUE(log.Close(std::chrono::seconds(10)));
    EXPECT_EQ(0u, log.Dropped());
  }
  // Closing the write end lets the read loop below reach end of file.
  close(pipe_fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // The lines arrive whole and in the order written.
  EXPECT_EQ(0u, all.find("line 0\nline 1\n"));
  EXPECT_NE(std::string::npos, all.find("line 99\n"));
}

TEST(TagPatternTest, MatchesWholeTagsAndRefusesCostlyPatterns) {
  std::string error;
  auto pattern = TagPattern::Compile("brand=[A-Z]{2,12}(&lang=[a-z]{2})?", &error);
  ASSERT_NE(nullptr, pattern) << error;
  // Matches needs the whole tag: a leading x or a three-letter lang fails.
  EXPECT_TRUE(pattern->Matches("brand=ACME"));
  EXPECT_TRUE(pattern->Matches("brand=ACME&lang=en"));
  EXPECT_FALSE(pattern->Matches("xbrand=ACME"));
  EXPECT_FALSE(pattern->Matches("brand=ACME&lang=eng"));
  auto bytes = TagPattern::Compile("a.b", &error);
  ASSERT_NE(nullptr, bytes);
  // "." takes any byte, 0xFF and a newline included.
  EXPECT_TRUE(bytes->Matches("a\xff" "b")) << "a tag is bytes";
  EXPECT_TRUE(bytes->Matches("a\nb"));
  // Refused: an unbalanced parenthesis, nested repeats of 100 × 100 and 30 × 30, an unbounded star
  // under a repeat, a count over 1,000, and \d. Below, 10 × 30 is accepted.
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
  // The pattern matches at most 300 bytes, so a 65,534-byte tag must fail, and fail fast.
  EXPECT_FALSE(costly->Matches(std::string(65534, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace stubtool
