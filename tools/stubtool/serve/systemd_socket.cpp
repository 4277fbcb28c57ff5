/*
 * Reads systemd's socket-activation and readiness-notification environment. TakeInheritedListener
 * checks that LISTEN_PID names this process and removes the three variables in every case. It
 * accepts exactly one passed descriptor, fd 3, only when it is a listening IPv4 or IPv6 stream
 * socket, and otherwise returns passed with an error. NotifySystemd sends a state string as one
 * datagram to NOTIFY_SOCKET and does nothing when that is absent or unusable.
 */
#include "serve/systemd_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/unique_fd.h"

namespace stubtool {
namespace {

// systemd passes sockets from descriptor 3 on, after standard input, output and error.
constexpr int kFirstPassedFd = 3;

// A decimal number without sign or blanks; false otherwise.
bool Decimal(const char* text, unsigned long* value) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Stopping once v exceeds 100000000 keeps v * 10 + 9 far inside unsigned long, so the value
    // cannot wrap.
    if (*c < '0' || *c > '9' || v > 100000000) return false;
    v = v * 10 + static_cast<unsigned long>(*c - '0');
  }
  *value = v;
  return true;
}

int SocketOption(int fd, int name) {
  // A failure yields -1, which equals none of the values the checks below accept.
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

InheritedListener TakeInheritedListener() {
  InheritedListener found;
  const char* pid_text = getenv("LISTEN_PID");
  const char* fds_text = getenv("LISTEN_FDS");
  unsigned long pid = 0, count = 0;
  // Meant for this process only: a child of a socket-activated process
  // inherits the variables, not the sockets' purpose.
  bool ours = Decimal(pid_text, &pid) && pid == static_cast<unsigned long>(getpid());
  // Copied before unsetenv, because the pointer getenv gave need not stay valid once the variable
  // is removed.
  std::string fds = fds_text != nullptr ? fds_text : "";
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours || fds_text == nullptr) return found;
  found.passed = true;
  if (!Decimal(fds.c_str(), &count)) {
    found.error = "systemd passed LISTEN_FDS=" + fds + ", not a number of sockets";
    return found;
  }
  if (count != 1) {
    found.error = "systemd passed " + std::to_string(count) +
                  " sockets; serve listens on one (give the socket unit one ListenStream=)";
    return found;
  }
  const int fd = kFirstPassedFd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    found.error = "the descriptor systemd passed is not a socket";
    return found;
  }
  int family = SocketOption(fd, SO_DOMAIN);
  if (SocketOption(fd, SO_TYPE) != SOCK_STREAM || (family != AF_INET && family != AF_INET6)) {
    found.error = "the socket systemd passed is not a TCP socket (ListenStream=ADDR:PORT)";
    return found;
  }
  // SO_ACCEPTCONN is 1 only after listen(). A connected socket handed over per connection reads 0.
  if (SocketOption(fd, SO_ACCEPTCONN) != 1) {
    found.error = "the socket systemd passed is not listening (the socket unit must say Accept=no)";
    return found;
  }
  // Marked close-on-exec so a program the server starts does not inherit the listener.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  found.fd = fd;
  return found;
}

void NotifySystemd(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  // Only a filesystem path or an '@' abstract name is accepted.
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  size_t length = std::strlen(path);
  // Because the address is zero-initialised and the path is strictly shorter, a filesystem path
  // keeps a terminating NUL.
  if (length >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  // The length passed to sendto counts exactly `length` path bytes, which matters for abstract
  // names, where every byte is part of the name.
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // The result is ignored, so the notification is a single attempt.
  sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

}  // namespace stubtool
