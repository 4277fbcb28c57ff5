// The server's own signal handling: SIGTERM, SIGINT and SIGHUP held in every
// thread and taken by the main one between its work, so that a stop drains
// and a reload reloads instead of either ending the process. The dispositions
// every command shares are core/signals.h's.
#pragma once

#include <chrono>

namespace stubtool {

// For a server, before it starts threads (they inherit the mask): SIGTERM
// and SIGINT are blocked in every thread and taken by WaitForStop only;
// SIGPIPE is ignored, so a client that goes away fails a write instead of
// ending the server.
void HoldStopSignals();

// True when SIGTERM or SIGINT came within `timeout`.
bool WaitForStop(std::chrono::milliseconds timeout);

// For a server that reloads: as HoldStopSignals, with SIGHUP blocked too and
// taken by WaitForServerSignal only, so that it reloads instead of ending
// the process (a closed terminal session, logrotate's kill -HUP).
void HoldServerSignals();

// True when SIGTERM or SIGINT, held, waits to be taken: for work between
// the holding and the first wait (a server's start-up) to stop early.
bool StopPending();

enum class ServerSignal { kNone, kStop, kReload };

// What came within `timeout`: SIGTERM or SIGINT (kStop), SIGHUP (kReload).
ServerSignal WaitForServerSignal(std::chrono::milliseconds timeout);

}  // namespace stubtool
