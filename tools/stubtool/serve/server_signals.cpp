/*
 * Blocks the stop and reload signals and takes them synchronously with sigtimedwait rather than
 * through handlers. HoldStopSignals or HoldServerSignals must run before threads start, so every
 * thread inherits the mask. WaitForStop and WaitForServerSignal then take one held signal within a
 * timeout. StopPending only looks at what is held, without taking it.
 */
#include "serve/server_signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace stubtool {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void HoldStopSignals() {
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool WaitForStop(std::chrono::milliseconds timeout) {
  sigset_t stop = StopSignals();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The timeout splits into whole seconds and the rest: 1500 ms gives 1 s and 500000000 ns.
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  return sigtimedwait(&stop, nullptr, &wait) >= 0;
}

void HoldServerSignals() {
  HoldStopSignals();
  sigset_t reload;
  sigemptyset(&reload);
  sigaddset(&reload, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &reload, nullptr);
}

bool StopPending() {
  sigset_t pending;
  // When sigpending fails, this reports no stop.
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

ServerSignal WaitForServerSignal(std::chrono::milliseconds timeout) {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGHUP);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  int received = sigtimedwait(&set, nullptr, &wait);
  if (received == SIGHUP) return ServerSignal::kReload;
  // A timeout or interruption makes sigtimedwait return -1, which becomes kNone.
  return received >= 0 ? ServerSignal::kStop : ServerSignal::kNone;
}

}  // namespace stubtool
