// systemd's two sockets, used directly so that the server needs no
// libsystemd: the listening socket it hands a socket-activated service
// (LISTEN_PID, LISTEN_FDS; the descriptors start at 3), and the one a
// Type=notify service tells it its state on (NOTIFY_SOCKET).
#pragma once

#include <string>

namespace stubtool {

// The queue of connections not yet accepted, on the socket the server opens
// itself; deploy/systemd/stubtool-serve.socket gives systemd's socket the
// same (Backlog=, held to this by a test).
constexpr int kListenBacklog = 1024;

struct InheritedListener {
  bool passed = false;  // systemd passed sockets to this process
  int fd = -1;          // the listening socket, when usable
  std::string error;    // why the passed sockets cannot be served on
};

// Takes the socket passed to this process, if any, and clears the variables
// so that nothing started later takes them for its own. One listening
// stream socket (IPv4 or IPv6) is served on; anything else is an error.
InheritedListener TakeInheritedListener();

// Sends `state` ("READY=1", "STOPPING=1") to systemd when it asked for
// notifications; does nothing otherwise. A notification that cannot be
// sent is not an error: systemd then times the start out itself.
void NotifySystemd(const char* state);

}  // namespace stubtool
