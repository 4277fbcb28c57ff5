// The library's connection and request callbacks, and the access log lines
// and counts they give: each request logged once, as it ends or as its
// connection closes, with the body bytes the client really acknowledged.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <string>

#include "serve/access_log.h"
#include "serve/server_state.h"

namespace stubtool::serving {

// Counts a line and queues it, formatted later by the log's own thread.
void WriteEntry(Server* server, LogEntry entry, const std::string& method);

// MHD_AcceptPolicyCallback, given the Server.
MHD_Result Admit(void* cls, const sockaddr* address, socklen_t);
// MHD_OPTION_NOTIFY_CONNECTION: a Link from opening to closing.
void ConnectionChanged(void* cls, MHD_Connection* connection, void** socket_context,
                       MHD_ConnectionNotificationCode code);
// MHD_OPTION_URI_LOG_CALLBACK: an Exchange from the request line on.
void* BeginExchange(void* cls, const char* uri, MHD_Connection* connection);
// MHD_OPTION_NOTIFY_COMPLETED: the request logged, its Exchange gone.
void EndExchange(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code);

}  // namespace stubtool::serving
