// The access log: one line per request in the Combined Log Format, written
// to a file descriptor (standard output) by a thread of its own. Serving
// never waits for the log: a reader that stalls (a paused terminal, a
// stalled pipe, a slow log shipper) fills a bounded queue, and the lines
// that do not fit are dropped and counted.
#pragma once

#include <stdint.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace stubtool {

// What one line says.
struct LogEntry {
  std::string client;   // the client's address (behind a trusted proxy, the one it names)
  time_t when = 0;
  std::string request;  // the request line as received; empty when none was read
  int status = 0;
  uint64_t bytes = 0;   // body bytes sent
  std::string referer;
  std::string user_agent;
  // Empty when the exchange ended as planned; otherwise how it ended
  // ("cut", "timeout", ...), as one more field after the Combined ones.
  std::string_view end;
  // The body's content coding ("gzip", "zstd"), or null for identity: one
  // more field, "ce=gzip", at the line's end.
  const char* coding = nullptr;
  // Not written: a file's body was answered, which the metrics count per
  // coding with the line.
  bool file_body = false;
  // The trusted proxy's address when `client` is the one it named, as a
  // last field "via=ADDR"; empty otherwise.
  std::string via;
};

// The line for `entry`, ending in a line feed. Quotes, backslashes and
// control bytes in the quoted fields are escaped, so a line stays one line.
std::string CombinedLine(const LogEntry& entry);

class AccessLog {
 public:
  // Lines wait in a queue of at most `capacity` bytes.
  AccessLog(int fd, size_t capacity);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues `entry` and returns at once; drops it when the queue is full.
  // Its line is formatted by the writer's thread, not the caller's.
  void Write(LogEntry entry);
  // The same with a line already formatted, ending in a line feed.
  void Write(std::string line);

  // Lines dropped so far: the queue was full, the output failed, or (after
  // a Close that timed out) they were still waiting.
  uint64_t Dropped() const;

  // Takes no more lines and gives the writer up to `timeout` to write the
  // queued ones. False when it did not: it is then left blocked on the
  // output, and the process may exit under it.
  bool Close(std::chrono::milliseconds timeout);

 private:
  struct Queued;
  struct State;
  void Push(Queued&& queued);
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace stubtool
