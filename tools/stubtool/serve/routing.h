// Routing: each request head checked as it completes, then answered by what
// its target names (a file, /health, /metrics) with the fields it carries.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string>

#include "serve/server_state.h"

namespace stubtool::serving {

// MHD_AccessHandlerCallback, given the Server.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* upload_data, size_t* upload_size, void** context);

// GET /metrics, on the main listener or the metrics one.
std::string MetricsPage(Server* server);

}  // namespace stubtool::serving
