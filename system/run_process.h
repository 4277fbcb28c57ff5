#pragma once

#include "win32.h"

// Makes the hidden top-level window that owns a shell start; null on failure.
HWND CreateOwnerWindow();

// ShellExecuteExW with an owner window of our own when the record has none.
// On return the last error is the start's own (0 after a success), even
// though the window was destroyed in between.
bool ShellExecuteWithOwner(SHELLEXECUTEINFOW* info);

// Starts `file` through the shell, waits up to `time_limit` ms and reads its
// exit code into `exit_code` when given. Returns 0, ERROR_TIMEOUT when the
// wait ended otherwise than with the program's end (the program runs on),
// or the start's or the exit-code read's last error.
DWORD RunProcessAndWait(LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show_command,
                        DWORD time_limit, DWORD* exit_code);
