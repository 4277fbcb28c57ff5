// What the benchmark's Windows programs share. They are built like the stub,
// without a C runtime, so that their own start costs what the stub's does.
#pragma once

#include "win32.h"

// The program's arguments after its own name; release with LocalFree.
inline LPWSTR* ProgramArguments(int* count) {
  LPWSTR* all = CommandLineToArgvW(GetCommandLineW(), count);
  if (all != nullptr) --*count;
  return all;
}

inline bool SameText(LPCWSTR a, LPCWSTR b) { return lstrcmpW(a, b) == 0; }

// Writes one line to standard output, where the benchmark reads it.
inline void PrintLine(const char* text) {
  char line[256];
  int length = wsprintfA(line, "%s\n", text);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, nullptr);
}
