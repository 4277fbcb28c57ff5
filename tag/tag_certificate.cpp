/*
 * Byte-level DER helpers for the stamping tools: reading one header, checking that a stored header
 * is the shortest encoding, and scanning raw bytes for the tag extension's OID element.
 */
#include "tag/tag_certificate.h"

namespace tag {

bool ReadDerHeader(const uint8_t* at, size_t available, DerHeader* header) {
  if (available < 2) return false;
  header->tag = at[0];
  header->size = 2;
  header->length = at[1];
  if (at[1] & 0x80) {
    const uint32_t count = at[1] & 0x7F;
    if (count == 0 || count > kMaxDerLengthBytes || available - 2 < count) return false;
    header->length = 0;
    // Big-endian: 82 01 F4 gives count 2, length 0x01F4 = 500 and header size 4.
    for (uint32_t i = 0; i < count; ++i) header->length = (header->length << 8) | at[2 + i];
    header->size += count;
  }
  return true;
}

bool IsShortestDerHeader(const uint8_t* start, const uint8_t* content, uint8_t tag, uint32_t length) {
  const uint32_t size = DerHeaderSize(length);
  if ((size_t)(content - start) < size) return false;
  uint8_t expected[kMaxDerHeaderSize];
  WriteDerHeader(expected, tag, length);
  for (uint32_t i = 0; i < size; ++i)
    if (content[(ptrdiff_t)i - (ptrdiff_t)size] != expected[i]) return false;
  return true;
}

bool CarriesTagOid(const uint8_t* begin, const uint8_t* end) {
  constexpr size_t kSize = 2 + sizeof(kTagExtensionOid);
  // Tries every byte offset, not element boundaries; the bound keeps p[2 + i] below end.
  for (const uint8_t* p = begin; end - p >= (ptrdiff_t)kSize; ++p) {
    if (p[0] != kDerOid || p[1] != sizeof(kTagExtensionOid)) continue;
    size_t i = 0;
    while (i < sizeof(kTagExtensionOid) && p[2 + i] == kTagExtensionOid[i]) ++i;
    if (i == sizeof(kTagExtensionOid)) return true;
  }
  return false;
}

}  // namespace tag
