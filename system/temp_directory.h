#pragma once

#include "win32.h"

// The user's temporary directory, as GetTempPathW answers it. Where the
// system has GetTempPath2W it is asked instead: for SYSTEM it gives a
// directory of SYSTEM's own rather than the one every user can write to.
DWORD GetTempDirectory(DWORD size, LPWSTR buffer);
