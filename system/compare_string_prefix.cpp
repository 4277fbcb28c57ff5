#include "system/compare_string_prefix.h"

WCHAR AsciiToLower(WCHAR c) {
  return (c >= L'A' && c <= L'Z') ? (WCHAR)(c + (L'a' - L'A')) : c;
}

__attribute__((noinline)) WCHAR FoldCharCase(WCHAR c) {
  if (c < 0x80) return AsciiToLower(c);
  // CharLowerW lowers one character when given its value in place of a
  // pointer (high word zero).
  return (WCHAR)(ULONG_PTR)CharLowerW((LPWSTR)(ULONG_PTR)c);
}

int CompareStringPrefix(LPCWSTR first, LPCWSTR second, DWORD count, bool ignore_case) {
  if (count == 0) return 0;
  unsigned c1, c2;
  for (;;) {
    c1 = (WORD)*first++;
    c2 = (WORD)*second++;
    if (ignore_case) {
      c1 = FoldCharCase((WCHAR)c1);
      c2 = FoldCharCase((WCHAR)c2);
    }
    // The count-th character is still compared; a terminator in the second
    // string alone ends the loop through the difference.
    if (--count == 0 || c1 == 0 || c1 != c2) break;
  }
  return (int)c1 - (int)c2;
}
