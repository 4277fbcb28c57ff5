#include "serve/tcp_stream.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace stubtool {
namespace {

// The kernel's connection states (include/net/tcp_states.h), which
// linux/tcp.h does not name and netinet/tcp.h, which does, cannot be
// included beside it.
enum : uint8_t { kTimeWait = 6, kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11 };

}  // namespace

bool ReadTcpStream(int fd, TcpStream* stream) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // Kernels before 4.1 fill less of the structure.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  stream->received = info.tcpi_bytes_received;
  stream->acked = info.tcpi_bytes_acked;
  int unacked = 0;
  stream->unacked = ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 ? static_cast<uint64_t>(unacked) : 0;
  // The states past the peer's FIN; a reset (TCP_CLOSE) may or may not
  // have come after one, and is taken as one.
  switch (info.tcpi_state) {
    case kCloseWait:
    case kLastAck:
    case kClosing:
    case kTimeWait:
    case kClose:
      stream->peer_closed = true;
      break;
    default:
      stream->peer_closed = false;
  }
  return true;
}

}  // namespace stubtool
