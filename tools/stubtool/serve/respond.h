// Responding: a planned response handed to the library, which from then on
// owns its body (and the file version the body's spans point into).
#pragma once

#include <microhttpd.h>

#include <memory>

#include "serve/server_state.h"

namespace stubtool::serving {

// Queues `body` as the answer to `exchange`, noting in it what the access
// log and the metrics need; `close` (or the exchange's own reason, or a
// drain under way) ends the connection after it.
MHD_Result Queue(Server* server, MHD_Connection* connection, Exchange* exchange, std::unique_ptr<Body> body,
                 bool close = false);

}  // namespace stubtool::serving
