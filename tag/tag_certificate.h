// What the host tools need beyond the readers to stamp the certificate form
// (see tag_certificate_format.h): the DER length headers that inserting the
// tag certificate rewrites, and the search for our OID where no tag
// certificate is. Byte-level: no OS, no heap, no exceptions.
//
// The tag certificate is DER-valid X.509 v3 and never usable as one:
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

// True when [begin, end) holds our OID as a DER element (06 14 and its 20
// bytes) anywhere: in a signer's certificate, a nested signature or
// anything else that is not a tag certificate, it means a signer or an
// attacker put it there, and a stamp would make the file ambiguous.
bool CarriesTagOid(const uint8_t* begin, const uint8_t* end);

}  // namespace tag
