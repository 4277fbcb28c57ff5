/*
 * Keeps connection limits beside the HTTP library: Admit decides at accept time; Opened, HeadDone,
 * HeadBegins and Closed track each connection's current request head; and Sweep cuts heads that
 * ran too long or together hold too many bytes. A cut is a socket shutdown; the library then calls
 * Closed, which drops the connection from the set before its descriptor is closed. Every counter,
 * the per-client map and the connection set are shared under one mutex, and per_client_ counts
 * capped connections and proxied requests under the same key.
 */
#include "serve/connection_guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>

#include <algorithm>
#include <numeric>

namespace stubtool {

// Deadline cuts come first in input order, then the rest largest first until the budget holds;
// e.g. deadline 10s, budget 100, heads {12s,5}, {2s,80}, {3s,50}: 0 is cut, 130 bytes remain,
// cutting 1 leaves 50.
std::vector<size_t> HeadsToCut(const std::vector<HeadState>& heads, Clock::duration deadline, uint64_t budget) {
  std::vector<size_t> cut, rest;
  uint64_t held = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].age >= deadline) {
      cut.push_back(i);
    } else {
      rest.push_back(i);
      held += heads[i].bytes;
    }
  }
  if (held > budget) {
    std::sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return heads[a].bytes > heads[b].bytes; });
    for (size_t i : rest) {
      if (held <= budget) break;
      cut.push_back(i);
      held -= heads[i].bytes;
    }
  }
  return cut;
}

// A one-byte family tag and the raw address bytes, port left out, so IPv4 and IPv6 keys cannot
// collide; other families share "?", and a null address gives an empty key.
std::string ClientKey(const sockaddr* address) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
  }
  return std::string("?");
}

bool TcpCounts(int fd, uint64_t* received, uint64_t* acked) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // On failure the outputs are left untouched, so callers start them at 0.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // Kernels before 4.1 fill less of the structure.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  *received = info.tcpi_bytes_received;
  *acked = info.tcpi_bytes_acked;
  return true;
}

ptrdiff_t OldestHead(const std::vector<Clock::time_point>& heads) {
  if (heads.empty()) return -1;
  // min_element picks the first of equal starts.
  return std::min_element(heads.begin(), heads.end()) - heads.begin();
}

bool ConnectionGuard::Admit(const sockaddr* address, bool capped) {
  const std::string key = capped ? ClientKey(address) : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  // A trusted proxy's connection has no cap of its own: its requests count
  // against their clients' (AdmitRequest).
  unsigned* mine = capped ? &per_client_[key] : nullptr;
  bool refuse = open_ >= limits_.max_connections ||
                (mine != nullptr && limits_.max_per_client != 0 && *mine >= limits_.max_per_client);
  // Memory is bounded here, not only at the next sweep: a connection
  // admitted past the limit could fill its pool before the sweep sees it.
  if (!refuse && limits_.memory_connections != 0 && open_ - evicting_ >= limits_.memory_connections) {
    // Only heads still being read and not yet cut are candidates; evicted connections not yet
    // closed are left out of the count above, so each admission past the limit evicts at most one
    // more.
    std::vector<GuardedConnection*> waiting;
    std::vector<Clock::time_point> heads;
    for (GuardedConnection* connection : connections_) {
      if (!connection->in_head || connection->cut != CutReason::kNone) continue;
      waiting.push_back(connection);
      heads.push_back(connection->head_since);
    }
    ptrdiff_t oldest = OldestHead(heads);
    if (oldest < 0) {
      // Every connection is past its head: nothing can make room.
      refuse = true;
    } else {
      GuardedConnection* victim = waiting[static_cast<size_t>(oldest)];
      uint64_t received = 0, acked = 0;
      TcpCounts(victim->fd, &received, &acked);
      victim->cut = CutReason::kHeadBudget;
      // If the counters cannot be read they stay 0 and the head is recorded as holding no bytes.
      victim->head_bytes_at_cut = received > victim->received_at_head ? received - victim->received_at_head : 0;
      victim->evicted = true;
      ++evicting_;
      // As in Sweep: the library closes the descriptor only after Closed().
      shutdown(victim->fd, SHUT_RDWR);
    }
  }
  if (refuse) {
    // The zero entry operator[] made for a first-time client is erased on refusal, so refused
    // addresses do not pile up in the map.
    if (mine != nullptr && *mine == 0) per_client_.erase(key);
    ++refused_;
    return false;
  }
  // The victim stays in open_ until its Closed, so open_ can exceed memory_connections by the
  // connections still evicting.
  ++open_;
  if (mine != nullptr) ++*mine;
  return true;
}

bool ConnectionGuard::AdmitRequest(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Proxied requests share the count with the client's own connections.
  unsigned& mine = per_client_[key];
  if (limits_.max_per_client != 0 && mine >= limits_.max_per_client) {
    if (mine == 0) per_client_.erase(key);
    return false;
  }
  ++mine;
  return true;
}

void ConnectionGuard::RequestEnded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto mine = per_client_.find(key);
  // An unknown key is ignored; a count reaching zero drops its entry.
  if (mine != per_client_.end() && --mine->second == 0) per_client_.erase(mine);
}

void ConnectionGuard::Opened(GuardedConnection* connection, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->fd = fd;
  connection->in_head = true;
  connection->head_since = Clock::now();
  // The first head began with the connection: whatever the client sent
  // before the library took it counts.
  connection->received_at_head = 0;
  connection->acked_at_head = 0;
  // From here the connection is visible to Sweep and to eviction in Admit.
  connections_.insert(connection);
}

CutReason ConnectionGuard::Closed(GuardedConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed first, under the lock, so no later Sweep or eviction shuts this descriptor once the
  // library reuses it.
  connections_.erase(connection);
  // Only capped connections were counted per client in Admit, so only they give one back.
  auto mine = connection->capped ? per_client_.find(connection->client) : per_client_.end();
  if (mine != per_client_.end() && --mine->second == 0) per_client_.erase(mine);
  if (open_ > 0) --open_;
  if (connection->evicted && evicting_ > 0) --evicting_;
  return connection->cut;
}

CutReason ConnectionGuard::CutOf(const GuardedConnection* connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection->cut;
}

void ConnectionGuard::HeadDone(GuardedConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->in_head = false;
}

void ConnectionGuard::HeadBegins(GuardedConnection* connection) {
  uint64_t received = 0, acked = 0;
  // Read outside the lock; these become the baselines the next head's bytes are measured from, or
  // 0 if the counters cannot be read.
  TcpCounts(connection->fd, &received, &acked);
  std::lock_guard<std::mutex> lock(mutex_);
  connection->in_head = true;
  connection->head_since = Clock::now();
  connection->received_at_head = received;
  connection->acked_at_head = acked;
}

size_t ConnectionGuard::Sweep() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<GuardedConnection*> waiting;
  std::vector<HeadState> heads;
  const Clock::time_point now = Clock::now();
  for (GuardedConnection* connection : connections_) {
    if (!connection->in_head || connection->cut != CutReason::kNone) continue;
    uint64_t received = 0, acked = 0;
    TcpCounts(connection->fd, &received, &acked);
    // `waiting` and `heads` stay index-aligned, so HeadsToCut's indices map back to connections.
    waiting.push_back(connection);
    heads.push_back(HeadState{now - connection->head_since,
                              received > connection->received_at_head ? received - connection->received_at_head : 0});
  }
  std::vector<size_t> cut = HeadsToCut(heads, limits_.head_deadline, limits_.head_budget);
  for (size_t i : cut) {
    GuardedConnection* connection = waiting[i];
    // A head past its deadline reports the deadline even if the budget would also have cut it.
    connection->cut = heads[i].age >= limits_.head_deadline ? CutReason::kHeadDeadline : CutReason::kHeadBudget;
    connection->head_bytes_at_cut = heads[i].bytes;
    // The library still owns the descriptor and closes it only after
    // Closed(), which waits for this lock: it cannot be another socket yet.
    shutdown(connection->fd, SHUT_RDWR);
  }
  return cut.size();
}

unsigned ConnectionGuard::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

uint64_t ConnectionGuard::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

}  // namespace stubtool
