#pragma once

#include <stddef.h>

// Zero-fills a buffer. The stub has no C runtime; the compiler may turn this
// loop into a memset call, which the stub's runtime replacement provides.
inline void ZeroMemoryBytes(void* buffer, size_t size) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (size--) *p++ = 0;
}
