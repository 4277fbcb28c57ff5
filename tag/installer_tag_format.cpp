#include "installer_tag_format.h"

#include "little_endian.h"

namespace tag {
namespace {

// Bounds test that cannot overflow: [offset, offset + length) inside size.
bool Inside(uint64_t offset, uint64_t length, size_t size) {
  return length <= size && offset <= size - length;
}

}  // namespace

const uint8_t* FindCertificateTable(const uint8_t* image, size_t size) {
  if (!Inside(kLfanewOffset, 4, size)) return nullptr;
  if (image[0] != 'M' || image[1] != 'Z') return nullptr;
  uint32_t nt_headers = ReadLe32(image + kLfanewOffset);
  if (!Inside(nt_headers, kSecurityDirectoryOffset + 4, size)) return nullptr;
  const uint8_t* nt = image + nt_headers;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return nullptr;
  // For this directory the VirtualAddress field holds a file offset.
  uint32_t table = ReadLe32(nt + kSecurityDirectoryOffset);
  if (table == 0) return nullptr;
  if (!Inside(table, kCertificateHeaderSize + kBlobPrefixSize, size)) return nullptr;
  return image + table;
}

uint32_t TagOffsetFromSignature(const uint8_t* blob) {
  // A DER SEQUENCE with a two-byte length; other forms carry no tag.
  if (blob[0] != 0x30 || blob[1] != 0x82) return 0;
  uint32_t length = ((uint32_t)blob[2] << 8) | blob[3];
  return (length + 18) & 0x0FFFFFF8u;
}

bool IsQuotableTag(const uint8_t* tag, size_t length) {
  for (size_t i = 0; i < length && tag[i] != 0; ++i)
    if (tag[i] == ' ' || tag[i] == '"') return false;
  return true;
}

bool FindTagRecord(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length) {
  const uint8_t* table = FindCertificateTable(image, size);
  if (table == nullptr) return false;
  uint32_t offset = TagOffsetFromSignature(table + kCertificateHeaderSize);
  if (offset == 0) return false;
  uint64_t record = (uint64_t)(table - image) + offset;
  if (!Inside(record, kRecordHeaderSize, size)) return false;
  const uint8_t* p = image + record;
  for (size_t i = 0; i < sizeof(kRecordMagic); ++i)
    if (p[i] != kRecordMagic[i]) return false;
  uint32_t n = ((uint32_t)p[4] << 8) | p[5];
  if (!Inside(record + kRecordHeaderSize, n, size)) return false;
  *tag = p + kRecordHeaderSize;
  *length = n;
  return true;
}

}  // namespace tag
