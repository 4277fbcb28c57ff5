// A listener of its own for GET /metrics (--metrics-listen ADDR:PORT), so a
// public origin need not expose its counters: one thread, a few connections,
// nothing but the metrics page. Its connections have the main listener's
// head deadline and cap per client, so slow clients cannot hold its few
// places for longer than a head may take.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "serve/connection_guard.h"

struct MHD_Daemon;

namespace stubtool {

class MetricsListener {
 public:
  using Render = std::function<std::string()>;

  // Connections at once, from all clients together.
  static constexpr unsigned kConnections = 16;

  MetricsListener() = default;
  ~MetricsListener();  // stops listening and closes the socket
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Serves `render()` at /metrics on `listener`, a listening socket, which
  // the library closes when it stops; `limits` are the main listener's
  // (its connection limit is replaced by kConnections). False when the
  // library cannot start.
  bool Start(UniqueFd listener, Render render, ConnectionGuard::Limits limits);

  // Cuts the heads past their deadline: called as often as the main
  // listener's guard sweeps.
  void Sweep();

 private:
  MHD_Daemon* daemon_ = nullptr;
  Render render_;
  std::unique_ptr<ConnectionGuard> guard_;

  friend struct MetricsCallbacks;
};

}  // namespace stubtool
