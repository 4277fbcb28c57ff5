// The signal dispositions every command shares, and the handlers behind
// them. The server's own handling of stop and reload signals is
// serve/server_signals.h's.
#pragma once

#include <signal.h>

namespace stubtool {

// Once at start, for every command:
// - SIGXFSZ is ignored: a write past a file size limit fails with EFBIG,
//   which every command reports and cleans up after, instead of the process
//   being killed with its temporary or half-written files left behind;
// - SIGINT, SIGTERM and SIGHUP remove the armed temporary file (below), if
//   any, then end the process as they would have; one ignored when the
//   process started (nohup) stays ignored;
// - SIGBUS, a mapped file cut short under a read, ends a ReadMapped early;
//   anywhere else it removes the temporary file too, says what happened and
//   ends the process.
// Calling it again does nothing.
void CatchSignals();

// The one temporary file that the handlers remove: `name` (at most 31
// bytes) in the open `directory`. Armed and disarmed with InterruptsHeld.
void ArmTemporaryFile(int directory, const char* name);
void DisarmTemporaryFile();

// SIGINT, SIGTERM and SIGHUP held off for this object's life, then let
// through as they would have been: for steps that must finish together, and
// for work that looks for an interruption between its pieces.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  // True when one of them has arrived since (and was not held off before).
  bool Interrupted() const;

 private:
  sigset_t old_;
};

// Calls `read(context)`, which reads mapped bytes; false when a file was cut
// short under its mapping and the read faulted, which (with CatchSignals in
// force) ends the read there rather than the process. What `read` leaves on
// the stack is abandoned without destructors: it must hold nothing that
// needs them.
bool ReadMapped(void (*read)(void*), void* context);

}  // namespace stubtool
