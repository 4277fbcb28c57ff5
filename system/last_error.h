#pragma once

#include "win32.h"

// The thread's last error after a failed call, or `fallback` when the
// platform left it 0: a failure must never read as success.
inline DWORD LastErrorOr(DWORD fallback) {
  DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

inline DWORD LastErrorOrGeneric() { return LastErrorOr(ERROR_GEN_FAILURE); }
