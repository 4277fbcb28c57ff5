// The tag certificate that carries a tag in the certificate form (see
// tag_certificate_format.h), and the DER length headers that its insertion
// rewrites. Byte-level, for the host tools: no OS, no heap, no exceptions.
//
// The certificate is DER-valid X.509 v3 and never usable as one:
//   - subject and issuer are the one name "CN=exestub installer tag", which
//     no certificate authority issues, so it never enters a chain;
//   - serial 1, valid from and until 2000-01-01 00:00:00 UTC;
//   - an Ed25519 key and signature value of fixed zero bytes;
//   - one non-critical extension, kTagExtensionOid, whose value is an
//     OCTET STRING of the tag's bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tag/tag_certificate_format.h"

namespace tag {

// The most bytes a DER header takes here: a tag and 1 + 4 length bytes.
constexpr uint32_t kMaxDerHeaderSize = 2 + kMaxDerLengthBytes;

// The size of the shortest DER header for `length` content bytes: 2 to 6.
uint32_t DerHeaderSize(uint32_t length);

// Writes that header for `tag`; returns its size.
uint32_t WriteDerHeader(uint8_t* out, uint8_t tag, uint32_t length);

// A DER header as stored: its tag, its own size and the length it gives.
struct DerHeader {
  uint8_t tag;
  uint32_t size;
  uint32_t length;
};

// Reads the header at `at` (`available` bytes readable there), without
// asking whether its content fits: false when it is cut short, indefinite,
// or has more than 4 length bytes.
bool ReadDerHeader(const uint8_t* at, size_t available, DerHeader* header);

// True when the header of `length` content bytes ending at `content` is
// stored in its shortest form with `tag`, as DER requires: only such a
// header can be rewritten and rewritten back byte for byte. `start` bounds
// how far back it may be read.
bool IsShortestDerHeader(const uint8_t* start, const uint8_t* content, uint8_t tag, uint32_t length);

// The size of the tag certificate for a tag of `length` bytes (at most
// kMaxTagLength), and the certificate itself, written to `out`.
uint32_t TagCertificateSize(uint32_t length);
void WriteTagCertificate(uint8_t* out, const uint8_t* tag, uint32_t length);

}  // namespace tag
