#pragma once

#include "win32.h"

// Shows the one message box of a failed run and returns the run's exit code:
// `error` itself, or the error of loading the report's strings.
DWORD ShowFailureReport(HINSTANCE instance, DWORD error);
