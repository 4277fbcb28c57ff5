// Little-endian fields read and written byte by byte: the formats the stub
// and the tools share are packed, so no field may be read through an
// aligned structure.
#pragma once

#include <stdint.h>

inline uint16_t ReadLe16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Always inlined: one load on x86, which a call would only make longer.
__attribute__((always_inline)) inline uint32_t ReadLe32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// True when the 4 bytes at `p` are `magic`: one comparison of two words.
__attribute__((always_inline)) inline bool IsMagic(const uint8_t* p, const uint8_t (&magic)[4]) { return ReadLe32(p) == ReadLe32(magic); }

inline void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

inline void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
