#pragma once

#include "win32.h"

// The process command line less the program name and the blanks after it.
// The name ends at the first character at or below U+0020 outside double
// quotes; every quote switches between inside and outside.
LPWSTR SkipProgramName(LPWSTR command_line);
