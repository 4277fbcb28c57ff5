// The access log's line for a response the library has handed to the kernel
// whole, held until the client has acknowledged its last byte or the
// connection has closed. The library reports a response complete once the
// socket's buffers (several MB) take it, so a client that reads 4 KiB and
// goes away would be logged with the whole size: here it is logged with
// the body bytes it acknowledged (TCP_INFO), and marked "cut".
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serve/access_log.h"

namespace stubtool {

// The body bytes of a response of `body` bytes, ending at `body_end` in the
// stream of bytes written to the connection, that the client has
// acknowledged when `acked` of that stream are.
inline uint64_t AckedBodyBytes(uint64_t acked, uint64_t body_end, uint64_t body) {
  uint64_t missing = body_end > acked ? body_end - acked : 0;
  return body > missing ? body - missing : 0;
}

class DeliveryWatch {
 public:
  // Lines held at most, per connection and in bytes together: past them a
  // line is written at once, whole, as it was before anything was held (a
  // client pipelining small downloads it never reads, or thousands of
  // connections doing so, cost no more memory than this).
  static constexpr size_t kLinesPerConnection = 8;
  static constexpr size_t kHeldBytes = 16u << 20;

  // Writes a line and counts it: its entry (with bytes and end filled in),
  // and the request's method.
  using Write = std::function<void(const LogEntry& entry, const std::string& method)>;
  explicit DeliveryWatch(Write write) : write_(std::move(write)) {}

  // The response of `entry.bytes` body bytes on `connection` (its socket
  // `fd`) was handed to the kernel whole: logged now when the client has
  // acknowledged all of it, held otherwise.
  void Completed(const void* connection, int fd, LogEntry entry, std::string method);

  // Logs what the client on `connection` has acknowledged whole; with
  // `closing`, the rest too: cut where the client closed or reset first.
  // Before the socket is closed.
  void Check(const void* connection, bool closing);

  // Check() for every connection with a line held: from the sweep.
  void CheckAll();

 private:
  struct Held {
    LogEntry entry;
    std::string method;
    uint64_t body_end;
    size_t size;  // of its strings, against kHeldBytes
  };
  struct Waiting {
    int fd;
    std::vector<Held> lines;
  };
  void CheckLocked(Waiting* waiting, bool closing);  // under mutex_

  Write write_;
  std::mutex mutex_;
  std::unordered_map<const void*, Waiting> waiting_;
  size_t held_bytes_ = 0;
};

}  // namespace stubtool
