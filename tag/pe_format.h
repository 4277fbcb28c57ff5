// The PE32 fields that the stub and the host tools read or patch, by their
// offsets, and the PE checksum's word sum. Byte-level only: no file, no C
// runtime.
//
//   0                 MZ header; e_lfanew at 60: N, the NT headers' offset
//   N                 "PE\0\0"
//   N + 4             file header (20 bytes)
//   N + 24            optional header: magic 0x10B for PE32
//   N + 24 + 64       CheckSum
//   N + 24 + 96 + 8i  data directory i: VirtualAddress, Size
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "little_endian.h"

namespace pe {

constexpr size_t kLfanewOffset = 60;
constexpr size_t kFileHeaderOffset = 4;       // from the NT headers
constexpr size_t kOptionalHeaderOffset = 24;  // from the NT headers
constexpr uint16_t kPe32Magic = 0x10B;
constexpr size_t kCheckSumOffset = 64;         // from the optional header
constexpr size_t kDataDirectoryOffset = 96;    // from the optional header, PE32
constexpr size_t kDataDirectorySize = 8;
constexpr int kSecurityDirectory = 4;

// [offset, offset + length) lies inside `size` bytes; cannot overflow.
inline bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  return length <= size && offset <= size - length;
}

inline uint16_t ReadBe16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// The 16-bit little-endian words of `data` added up, not yet folded; a
// piece that starts on an even file offset. Summed 8 bytes at a time: the
// PE checksum is taken modulo 0xFFFF, where 2^16 is 1, so a 64-bit word adds
// the same as its four 16-bit words and each carry out of 64 bits adds 1.
inline uint64_t SumWords(const uint8_t* data, size_t size) {
  uint64_t wide = 0, carries = 0;
  size_t quads = size / 8;
  for (size_t i = 0; i < quads; ++i) {
    uint64_t word;
    __builtin_memcpy(&word, data + 8 * i, 8);
    wide += word;
    carries += wide < word;
  }
  uint64_t sum = (wide & 0xFFFFFFFF) + (wide >> 32) + carries;
  for (size_t i = quads * 8; i + 1 < size; i += 2) sum += ReadLe16(data + i);
  if (size & 1) sum += data[size - 1];
  return sum;
}

// The word sum of a piece that starts at file offset `at`, modulo 0xFFFF:
// a piece starting on an odd offset has its bytes in the other halves.
inline uint32_t WordSumAt(const uint8_t* data, size_t size, uint64_t at) {
  if (size == 0) return 0;
  if ((at & 1) == 0) return (uint32_t)(SumWords(data, size) % 0xFFFF);
  // Shifting every byte by one half is multiplying by 2^8 modulo 0xFFFF.
  uint64_t first = (uint64_t)data[0] << 8;
  uint64_t rest = SumWords(data + 1, size - 1) % 0xFFFF;
  return (uint32_t)((first + rest) % 0xFFFF);
}

// The stored checksum: the folded word sum (the field taken as zero) plus
// the file's length. `sum` is modulo 0xFFFF; 0 folds to 0xFFFF as the carry
// fold does for any sum of a non-empty file.
inline uint32_t FinishChecksum(uint32_t sum, uint64_t file_size) {
  return (uint32_t)((sum == 0 ? 0xFFFF : sum) + file_size);
}

}  // namespace pe
