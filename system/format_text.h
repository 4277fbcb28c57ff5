#pragma once

#include "win32.h"

// FormatMessageW over a format string with numbered inserts (%1!s!, %2!hs!,
// %3!x!, %4!d!) taken from `arguments`. Returns the characters stored, not
// counting the terminator; 0 on failure, also when the text does not fit.
inline DWORD FormatText(LPWSTR buffer, DWORD capacity, LPCWSTR format, const DWORD_PTR* arguments) {
  return FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, format, 0, 0,
                        buffer, capacity,
                        reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
}
