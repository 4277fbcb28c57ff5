// Limits on connections that the HTTP library does not keep: a cap per
// client address, a deadline for each request head (from the connection's
// opening, or from the end of its previous response, to the end of the
// head's last line) whatever the idle timeout, and a budget for the bytes
// held by unfinished heads together. A head trickled one line at a time
// resets the idle timeout forever; these end it.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace stubtool {

using Clock = std::chrono::steady_clock;

// One unfinished head as the guard sees it.
struct HeadState {
  Clock::duration age;  // since the head began
  uint64_t bytes;       // received since it began
};

// The heads to cut (indices into `heads`): those past `deadline`, then the
// largest of the rest while together they hold more than `budget` bytes.
std::vector<size_t> HeadsToCut(const std::vector<HeadState>& heads, Clock::duration deadline, uint64_t budget);

// A client's address without its port: the key of the per-client cap.
std::string ClientKey(const sockaddr* address);

// Bytes received on and acknowledged by the other end of the TCP socket
// `fd`, from the kernel's counters; false when they cannot be read.
bool TcpCounts(int fd, uint64_t* received, uint64_t* acked);

// Why the guard cut a connection, for the access log: its head's deadline,
// or the memory that unfinished heads hold (at a sweep, or at admission to
// make room for a new connection).
enum class CutReason { kNone, kHeadDeadline, kHeadBudget };

// What the guard keeps of one open connection. Written by the library's
// thread serving the connection and read by the sweep, under the guard's
// lock; `cut` is the sweep's, read through Closed().
struct GuardedConnection {
  int fd = -1;
  std::string client;
  bool capped = true;  // counted against `client`'s cap (a trusted proxy's are not)
  bool in_head = true;
  Clock::time_point head_since{};
  uint64_t received_at_head = 0;
  uint64_t acked_at_head = 0;
  CutReason cut = CutReason::kNone;
  // The head's bytes when it was cut: whether a request had begun, read
  // before the client could answer the cut by closing (its FIN counts as
  // a byte received).
  uint64_t head_bytes_at_cut = 0;
  bool evicted = false;  // cut at admission, and not yet closed
};

// Of `heads` (each one's start), the one to cut for a new connection: the
// oldest, which a client trickling its head holds longest. -1 when none.
ptrdiff_t OldestHead(const std::vector<Clock::time_point>& heads);

class ConnectionGuard {
 public:
  struct Limits {
    unsigned max_connections = 1000;
    // Connections whose memory the server can hold at once (0: no limit):
    // past it, a new connection takes the place of the oldest unfinished
    // head, or is refused when every connection is being answered.
    unsigned memory_connections = 0;
    unsigned max_per_client = 100;  // 0: no cap
    Clock::duration head_deadline = std::chrono::seconds(10);
    uint64_t head_budget = 32u << 20;
  };
  explicit ConnectionGuard(const Limits& limits) : limits_(limits) {}

  // A new connection from `address`: counted and true, or false past a cap.
  // At memory_connections it first cuts the oldest unfinished head. One
  // from a trusted proxy (`capped` false) speaks for many clients: it
  // counts against --max-connections only, its requests against their
  // clients' caps (AdmitRequest).
  bool Admit(const sockaddr* address, bool capped = true);
  // A request that a trusted proxy forwards for the client `key`
  // (IpAddress::Key): counted against the client's cap, as its connections
  // are, until RequestEnded; false past it.
  bool AdmitRequest(const std::string& key);
  void RequestEnded(const std::string& key);
  // The connection admitted for `connection->client` is open on `fd`.
  void Opened(GuardedConnection* connection, int fd);
  // It has closed: the guard forgets it (before its descriptor is closed),
  // and says whether it cut it.
  CutReason Closed(GuardedConnection* connection);
  // Whether the sweep has cut `connection`, and why (kNone if not).
  CutReason CutOf(const GuardedConnection* connection) const;
  // A request head has been read whole; a response has ended and the
  // next head may begin.
  void HeadDone(GuardedConnection* connection);
  void HeadBegins(GuardedConnection* connection);

  // Shuts the sockets of the heads past their deadline or over the
  // budget; the library then closes them. Returns how many it cut.
  size_t Sweep();

  unsigned open() const;
  uint64_t refused() const;

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  unsigned open_ = 0;
  unsigned evicting_ = 0;  // cut at admission, not yet closed
  uint64_t refused_ = 0;
  std::unordered_map<std::string, unsigned> per_client_;
  std::unordered_set<GuardedConnection*> connections_;
};

}  // namespace stubtool
