// The listening socket that systemd hands a socket-activated service: read
// from LISTEN_PID and LISTEN_FDS directly (the descriptors start at 3), so
// the server needs no libsystemd.
#pragma once

#include <string>

namespace stubtool {

struct InheritedListener {
  bool passed = false;  // systemd passed sockets to this process
  int fd = -1;          // the listening socket, when usable
  std::string error;    // why the passed sockets cannot be served on
};

// Takes the socket passed to this process, if any, and clears the variables
// so that nothing started later takes them for its own. One listening
// stream socket (IPv4 or IPv6) is served on; anything else is an error.
InheritedListener TakeInheritedListener();

}  // namespace stubtool
