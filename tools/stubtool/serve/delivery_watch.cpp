/*
 * Holds access-log lines per connection, keyed by the connection pointer, until TCP counters read
 * from the socket show their bodies acknowledged. Completed either writes a line at once or queues
 * it with the stream offset where its body ends. Check and CheckAll re-read the counters and
 * release lines, and Check with closing empties a connection's queue. The map and held_bytes_
 * change only under mutex_.
 */
#include "serve/delivery_watch.h"

#include <stdint.h>

#include "serve/tcp_stream.h"

namespace stubtool {

void DeliveryWatch::Completed(const void* connection, int fd, LogEntry entry, std::string method) {
  TcpStream stream;
  // Nothing to wait for: an empty body, counters that cannot be read, or a kernel holding no
  // unacknowledged bytes means the line is written whole now.
  if (entry.bytes == 0 || !ReadTcpStream(fd, &stream) || stream.unacked == 0) {
    write_(entry, method);
    return;
  }
  const size_t size = sizeof(Held) + entry.client.size() + entry.request.size() + entry.referer.size() +
                     entry.user_agent.size() + entry.via.size() + method.size();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = waiting_.find(connection);
  if (held_bytes_ + size > kHeldBytes ||
      (found != waiting_.end() && found->second.lines.size() >= kLinesPerConnection)) {
    write_(entry, method);
    return;
  }
  Waiting& waiting = waiting_[connection];
  waiting.fd = fd;
  // The body's end in the stream is taken as everything written so far, acked plus unacked at
  // hand-off.
  waiting.lines.push_back(Held{std::move(entry), std::move(method), stream.acked + stream.unacked, size});
  held_bytes_ += size;
}

void DeliveryWatch::CheckLocked(Waiting* waiting, bool closing) {
  TcpStream stream;
  // Unreadable counters say nothing against the response: it counts whole.
  if (!ReadTcpStream(waiting->fd, &stream)) stream.acked = UINT64_MAX;
  std::vector<Held> kept;
  for (Held& held : waiting->lines) {
    // With body_end 10000, acked 6000 and a body of 8000 bytes, 4000 are missing and 4000 body
    // bytes count as taken.
    uint64_t acked = AckedBodyBytes(stream.acked, held.body_end, held.entry.bytes);
    if (acked == held.entry.bytes || closing) held_bytes_ -= held.size;
    if (acked == held.entry.bytes) {
      write_(held.entry, held.method);
    } else if (closing) {
      // The client closed or reset with bytes not taken: cut there. When
      // the server closes instead (Connection: close, the drain), the
      // kernel goes on sending what it holds: counted whole.
      if (stream.peer_closed) {
        held.entry.bytes = acked;
        held.entry.end = "cut";
      }
      write_(held.entry, held.method);
    } else {
      kept.push_back(std::move(held));
    }
  }
  waiting->lines.swap(kept);
}

void DeliveryWatch::Check(const void* connection, bool closing) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = waiting_.find(connection);
  if (found == waiting_.end()) return;
  CheckLocked(&found->second, closing);
  if (found->second.lines.empty()) waiting_.erase(found);
}

void DeliveryWatch::CheckAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    CheckLocked(&it->second, false);
    it = it->second.lines.empty() ? waiting_.erase(it) : std::next(it);
  }
}

}  // namespace stubtool
