// A listener of its own for GET /metrics (--metrics-listen ADDR:PORT), so a
// public origin need not expose its counters: one thread, a few connections,
// nothing but the metrics page.
#pragma once

#include <functional>
#include <string>

#include "core/unique_fd.h"

struct MHD_Daemon;

namespace stubtool {

class MetricsListener {
 public:
  using Render = std::function<std::string()>;

  MetricsListener() = default;
  ~MetricsListener();  // stops listening and closes the socket
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Serves `render()` at /metrics on `listener`, a listening socket, which
  // the library closes when it stops. False when the library cannot start.
  bool Start(UniqueFd listener, Render render);

 private:
  MHD_Daemon* daemon_ = nullptr;
  Render render_;
};

}  // namespace stubtool
