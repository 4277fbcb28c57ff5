// The listening sockets: the one systemd passes, or one bound here from
// --listen, and --metrics-listen's.
#pragma once

#include <string>

#include "core/unique_fd.h"
#include "serve/serve.h"

namespace stubtool::serving {

// The main listener, and what the log says of it.
struct MainListener {
  UniqueFd fd;
  bool from_systemd = false;  // already listening, and kept listening at the end
  std::string bound;          // its address, and where it came from
};

// systemd's socket when a socket-activated service was passed one (then
// --listen is refused), else --listen's, bound and not yet listening.
MainListener OpenMainListener(const ServeOptions& options);

// A socket bound to `listen` (given as `option`), not yet listening.
UniqueFd Bind(const std::string& option, const std::string& listen);

// The address `fd` is bound to, as ADDR:PORT ([ADDR]:PORT for IPv6).
std::string BoundAddress(int fd);

// Starts listening on a socket bound here.
void Listen(int fd, int backlog, const std::string& listen);

}  // namespace stubtool::serving
