// Where the installer tag lives in a signed PE file. Byte-level only, shared
// by the stub's reader and the host tools.
//
//   e_lfanew + 152   VirtualAddress of data directory 4: T, a file offset
//   T                WIN_CERTIFICATE header (8 bytes, not read)
//   T + 8            signature blob: 30 82 LL LL ... (L: 16 bits, big-endian)
//   T + P            tag record: "Zact", N (16 bits, big-endian), N bytes
//
// P = (L + 18) & ~7. It is the first 8-byte boundary at or after the blob's
// end for every L except L % 8 == 5, where it falls on the blob's last byte;
// files already tagged rely on this rule, so it stays as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tag {

constexpr size_t kLfanewOffset = 60;
constexpr size_t kSecurityDirectoryOffset = 152;  // from the NT headers, PE32 layout
constexpr size_t kCertificateHeaderSize = 8;
constexpr size_t kBlobPrefixSize = 4;
constexpr uint8_t kRecordMagic[4] = {0x5A, 0x61, 0x63, 0x74};  // "Zact"
constexpr size_t kRecordHeaderSize = 6;
// A tag and its terminator must stay below 0x10000 bytes.
constexpr uint32_t kMaxTagLength = 65534;

// The first certificate entry of the image held in `size` bytes, or null
// when the file is not a PE, has no certificate table, or the table's entry
// header and blob prefix do not lie inside the bytes.
const uint8_t* FindCertificateTable(const uint8_t* image, size_t size);

// P for the signature blob that starts at `blob` (4 bytes readable), or 0
// when the blob does not open with 30 82.
uint32_t TagOffsetFromSignature(const uint8_t* blob);

// True when the stub passes the tag on: no blank and no double quote ahead
// of its first zero byte, where it ends. It is quoted in command lines, and
// either could end its argument early and start another.
bool IsQuotableTag(const uint8_t* tag, size_t length);

// Locates the tag record behind the certificate table: sets `tag` and
// `length` to the stored bytes and returns true when a whole record lies
// inside the image.
bool FindTagRecord(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length);

}  // namespace tag
