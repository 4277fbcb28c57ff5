// What the kernel counts of one TCP connection: what this end received, what
// the other end acknowledged of what this end wrote, and whether the other
// end has closed its side. Read from TCP_INFO and SIOCOUTQ, so they hold
// whatever the HTTP library buffered or did with the socket.
#pragma once

#include <stdint.h>

namespace stubtool {

struct TcpStream {
  uint64_t received = 0;     // bytes received, the peer's FIN counted as one
  uint64_t acked = 0;        // bytes written and acknowledged
  uint64_t unacked = 0;      // bytes written and not acknowledged yet
  bool peer_closed = false;  // the peer's FIN (or a reset) has arrived
};

// False when the counters cannot be read (not TCP, a kernel before 4.1).
bool ReadTcpStream(int fd, TcpStream* stream);

// The bytes of a request head received since `received_at_head`, without
// the peer's FIN: 0 for a connection closed with no request begun.
inline uint64_t HeadBytesSince(const TcpStream& stream, uint64_t received_at_head) {
  if (stream.received <= received_at_head) return 0;
  uint64_t bytes = stream.received - received_at_head;
  return stream.peer_closed ? bytes - 1 : bytes;
}

}  // namespace stubtool
