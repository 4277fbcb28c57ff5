// Minimal PE32 images with a certificate table, built byte by byte for the
// tag reader's tests (host and Wine), and a tag stamper that follows the
// reader's own offset rule.
#pragma once

#include <cstdint>
#include <string>

namespace pe_image {

constexpr uint32_t kLfanew = 0x40;
constexpr uint32_t kSecurityDirectory = kLfanew + 152;

inline uint32_t Get32(const std::string& b, size_t at) {
  return (uint8_t)b[at] | ((uint8_t)b[at + 1] << 8) | ((uint8_t)b[at + 2] << 16) |
         ((uint32_t)(uint8_t)b[at + 3] << 24);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (char)(v >> (8 * i));
}
inline void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = (char)v;
  b[at + 1] = (char)(v >> 8);
}

// An image whose first certificate entry, at `table`, holds a signature
// blob of `blob_length` bytes after its 30 82 LL LL prefix.
inline std::string SignedImage(uint16_t blob_length, uint32_t table = 0x200) {
  std::string b(table, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kLfanew);
  b.replace(kLfanew, 4, std::string("PE\0\0", 4));
  Put16(b, kLfanew + 4, 0x14C);
  Put16(b, kLfanew + 20, 224);     // SizeOfOptionalHeader
  Put16(b, kLfanew + 24, 0x10B);   // PE32
  uint32_t entry_length = (8 + 4 + blob_length + 7) & ~7u;
  Put32(b, kSecurityDirectory, table);
  Put32(b, kSecurityDirectory + 4, entry_length);
  std::string entry(entry_length, '\0');
  Put32(entry, 0, entry_length);
  Put16(entry, 4, 0x200);
  Put16(entry, 6, 2);
  entry[8] = 0x30;
  entry[9] = (char)0x82;
  entry[10] = (char)(blob_length >> 8);
  entry[11] = (char)blob_length;
  for (uint32_t i = 0; i < blob_length; ++i) entry[12 + i] = (char)(0xA0 + i % 7);
  return b + entry;
}

// Writes the tag record at the reader's offset and grows the certificate
// entry and the directory's size over it, to a multiple of 8.
inline std::string StampTag(std::string b, const std::string& tag) {
  const uint32_t directory = Get32(b, 60) + 152;
  uint32_t table = Get32(b, directory);
  uint32_t blob_length = ((uint8_t)b[table + 10] << 8) | (uint8_t)b[table + 11];
  uint32_t record = table + ((blob_length + 18) & 0x0FFFFFF8u);
  uint32_t end = record + 6 + (uint32_t)tag.size();
  uint32_t padded = table + ((end - table + 7) & ~7u);
  if (b.size() < padded) b.resize(padded, '\0');
  b.replace(record, 4, "Zact");
  b[record + 4] = (char)(tag.size() >> 8);
  b[record + 5] = (char)tag.size();
  b.replace(record + 6, tag.size(), tag);
  Put32(b, table, padded - table);
  Put32(b, directory + 4, padded - table);
  return b;
}

}  // namespace pe_image
