// What the compiler may call on its own in a program without a C runtime:
// zero-filling and copying of buffers and structures, and the sized delete
// that a class with a virtual destructor refers to (nothing is ever deleted).
// Built with -fno-tree-loop-distribute-patterns so these loops do not turn
// into calls to themselves.
#include <stddef.h>

extern "C" void* memset(void* destination, int value, size_t size) {
  unsigned char* p = static_cast<unsigned char*>(destination);
  while (size--) *p++ = (unsigned char)value;
  return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t size) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  while (size--) *d++ = *s++;
  return destination;
}

void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
