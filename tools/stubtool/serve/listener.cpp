#include "serve/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "serve/systemd_socket.h"

namespace stubtool::serving {

namespace {

// A port from 0 to 65535, as digits only: getaddrinfo takes any number and
// keeps its low 16 bits (99999 would listen on 34463).
bool ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(text) <= 65535;
}

}  // namespace

// Binds the listening socket here rather than in the library, so a port in
// use or a bad address is reported as what it is. It listens only once the
// files are checked: until then a client is refused, not left waiting.
UniqueFd Bind(const std::string& option, const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size())
    throw Error(option + " needs ADDR:PORT, not " + listen);
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (!ParsePort(port)) throw Error(option + " needs ADDR:PORT with a port from 0 to 65535, not " + listen);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) throw Error("cannot listen on " + listen + ": " + gai_strerror(status));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, &freeaddrinfo);
  UniqueFd fd(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  int on = 1;
  if (fd.valid()) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!fd.valid() || bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
    throw Error("cannot listen on " + listen + ": " + std::strerror(errno));
  return fd;
}

std::string BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

MainListener OpenMainListener(const ServeOptions& options) {
  // A socket-activated service gets its listening socket from systemd,
  // already listening: clients wait in its queue while the files are checked.
  InheritedListener inherited = TakeInheritedListener();
  if (inherited.passed && options.listen_given)
    throw UsageError("systemd passed a listening socket: --listen cannot be given as well");
  if (inherited.passed && inherited.fd < 0) throw Error(inherited.error);
  MainListener listener;
  listener.from_systemd = inherited.passed;
  listener.fd = inherited.passed ? UniqueFd(inherited.fd) : Bind("--listen", options.listen);
  listener.bound = BoundAddress(listener.fd.get()) + (inherited.passed ? " (socket from systemd)" : "");
  return listener;
}

void Listen(int fd, int backlog, const std::string& listen) {
  if (::listen(fd, backlog) != 0) throw Error("cannot listen on " + listen + ": " + std::strerror(errno));
}

}  // namespace stubtool::serving
