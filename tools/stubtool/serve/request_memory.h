// What one connection may hold, and so what the server holds at most. The
// HTTP library gives each connection a pool of --max-request-bytes for the
// request head and the response head, and clears all of it after every
// request on a kept-alive connection: it is both the memory a connection
// costs and a per-request cost. Its default is sized for requests that
// real deployments pass on, not for the longest tag a file can carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace stubtool {

// The pool's default. A request target of up to half of it is served:
// 8,192 bytes, what nginx's default buffers (large_client_header_buffers
// 4 8k) and CloudFront's URL quota let through, with room for the head's
// other fields and the response head.
constexpr size_t kDefaultMaxRequestBytes = 16384;

// The longest request target served with `max_request_bytes`. A longer one
// is refused with 414 by MaxTargetRefusal, whatever else would fit: a
// target near the pool's end leaves the library no room for the response
// head, and it would close the connection with no answer.
constexpr size_t MaxTargetBytes(size_t max_request_bytes) { return max_request_bytes / 2; }

// The 414's reason for a target of `size` bytes: it names the option that
// lets longer tags through.
std::string MaxTargetRefusal(size_t size, size_t max_request_bytes);

// Unfinished requests and their answers together stay within this: the
// 64 MiB goal for the server's own memory, less what it holds without
// clients (threads, the checked files, the log's queue).
constexpr uint64_t kConnectionMemory = 48u << 20;

// What one open connection is counted for at admission, at most: its
// pool; the target kept for its log line and a stamp's own bytes, each
// bounded by MaxTargetBytes; and the library's and the guard's records of
// it and of its response.
constexpr uint64_t ConnectionReserve(size_t max_request_bytes) {
  return max_request_bytes + 2 * MaxTargetBytes(max_request_bytes) + (4u << 10);
}

// The connections kConnectionMemory admits at once with `max_request_bytes`.
constexpr unsigned MemoryConnectionLimit(size_t max_request_bytes) {
  return static_cast<unsigned>(kConnectionMemory / ConnectionReserve(max_request_bytes));
}

}  // namespace stubtool
