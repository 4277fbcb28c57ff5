#pragma once

#include "win32.h"

// The whole install: mode, work directory, payload, setup run, hand-over,
// clean-up and report. The result is the process exit code, all 32 bits.
extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line,
                               int show_command);
