#pragma once

#include "win32.h"

// Lowers A-Z only; everything else below 0x80 is returned unchanged.
WCHAR AsciiToLower(WCHAR c);
// ASCII by the fixed rule, everything from 0x80 up by the platform.
WCHAR FoldCharCase(WCHAR c);
// Compares at most `count` characters and returns first minus second at the
// character where it stopped (0 when they agree), each as an unsigned unit.
int CompareStringPrefix(LPCWSTR first, LPCWSTR second, DWORD count, bool ignore_case);
