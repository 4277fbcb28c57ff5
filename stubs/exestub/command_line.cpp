/*
 * For "a b" c the quoted blank is kept, and the result points at c within the same buffer.
 */
#include "stubs/exestub/command_line.h"

LPWSTR SkipProgramName(LPWSTR command_line) {
  WCHAR* p = command_line;
  bool quoted = false;
  for (; *p != L'\0'; ++p) {
    if (*p == L'"')
      quoted = !quoted;
    else if (*p <= L' ' && !quoted)
      break;
  }
  while (*p != L'\0' && *p <= L' ') ++p;
  return p;
}
