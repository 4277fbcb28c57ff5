#include "tag/tag_certificate_format.h"

namespace tag {
namespace {

// The tag certificate's bytes in order, for the writer and every reader
// alike. A byte below kOpLength stands for itself; the others:
constexpr uint8_t kOpLength = 0xF0;  // + k: the DER length of the k-th element below
constexpr uint8_t kOpZeros = 0xF7;   // as many zero bytes as the byte before says
constexpr uint8_t kOpOid = 0xF8;     // kTagExtensionOid
constexpr uint8_t kOpTag = 0xF9;     // the tag's bytes
constexpr uint8_t kOpCopy = 0xFA;    // then o, n: the n bytes at o of this template again
// The elements whose lengths depend on the tag, outermost first: the
// Certificate, TBSCertificate, extensions [3], SEQUENCE OF Extension, the
// Extension, its extnValue, and the OCTET STRING of the tag in it.
constexpr int kLengths = 7;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kAlgorithm = 12, kName = 19, kTime = 55;  // offsets in kTemplate, checked below
alignas(1) constexpr uint8_t kTemplate[] = {  // alignas: no padding to 32 bytes in the stub
    0x30, kOpLength + 0, 0x30, kOpLength + 1,
    0xA0, 0x03, 0x02, 0x01, 0x02,                    // [0] { INTEGER 2 }: v3
    0x02, 0x01, 0x01,                                // serial 1
    0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,        // AlgorithmIdentifier 1.3.101.112: Ed25519
    0x30, 0x20, 0x31, 0x1E, 0x30, 0x1C,              // issuer: Name, RDN, AttributeTypeAndValue
    0x06, 0x03, 0x55, 0x04, 0x03,                    // 2.5.4.3: commonName
    0x0C, 0x15, 'e', 'x', 'e', 's', 't', 'u', 'b',   // UTF8String
    ' ', 'i', 'n', 's', 't', 'a', 'l', 'l', 'e', 'r', ' ', 't', 'a', 'g',
    0x30, 0x1E,                                                                   // validity
    0x17, 0x0D, '0', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z',  // 2000-01-01 00:00:00 UTC
    kOpCopy, kTime, 15,                                                           // until then
    kOpCopy, kName, 34,                                                           // subject
    0x30, 0x2A, kOpCopy, kAlgorithm, 7, kBitString, 33, kOpZeros,  // Ed25519 key: zero bytes
    0xA3, kOpLength + 2, 0x30, kOpLength + 3,
    0x30, kOpLength + 4, 0x06, 0x14, kOpOid,  // non-critical: no BOOLEAN, DER leaves out the default
    0x04, kOpLength + 5, 0x04, kOpLength + 6, kOpTag,
    kOpCopy, kAlgorithm, 7, kBitString, 65, kOpZeros,  // signatureAlgorithm, a signature of zero bytes
};
static_assert(kTemplate[kAlgorithm] == 0x30 && kTemplate[kAlgorithm + 6] == 0x70 && kTemplate[kName + 1] == 0x20 &&
                  kTemplate[kTime] == 0x17 && sizeof(kTagExtensionOid) == 0x14,
              "offsets of kTemplate");

uint32_t Total(uint32_t length) { return DerHeaderSize(length) + length; }

// The lengths of kTemplate's elements for a tag of `length` bytes.
void Measure(uint32_t length, uint32_t lengths[kLengths]) {
  lengths[6] = length;
  lengths[5] = Total(length);
  lengths[4] = Total(sizeof(kTagExtensionOid)) + Total(lengths[5]);
  lengths[3] = Total(lengths[4]);
  lengths[2] = Total(lengths[3]);
  // The TBSCertificate's fixed elements, and the signature's: 8 + 7 + 34 +
  // 32 + 34 + 44 bytes, and 7 + 67.
  lengths[1] = 159 + Total(lengths[2]);
  lengths[0] = Total(lengths[1]) + 74;
}

// Writes the tag certificate to `out`, or with a null `out` compares it
// with `stored`, the tag's bytes there skipped; false on the first byte
// that differs. Every op gives bytes to put (null: zeros), and one call
// puts them.
bool Emit(uint8_t* out, const uint8_t* stored, const uint8_t* tag, uint32_t length) {
  uint32_t lengths[kLengths];
  Measure(length, lengths);
  uint32_t at = 0;
  auto put = [&](const uint8_t* bytes, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i, ++at) {
      const uint8_t b = bytes == nullptr ? 0 : bytes[i];
      if (out != nullptr)
        out[at] = b;
      else if (stored[at] != b)
        return false;
    }
    return true;
  };
  for (uint32_t i = 0; i < sizeof(kTemplate); ++i) {
    const uint8_t op = kTemplate[i];
    const uint8_t* bytes = &kTemplate[i];
    uint32_t size = 1;
    uint8_t header[kMaxDerHeaderSize];
    if (op == kOpTag) {
      bytes = tag;
      size = length;
      if (out == nullptr) {
        at += length;
        continue;
      }
    } else if (op == kOpOid) {
      bytes = kTagExtensionOid;
      size = sizeof(kTagExtensionOid);
    } else if (op == kOpZeros) {
      bytes = nullptr;
      size = kTemplate[i - 1];
    } else if (op == kOpCopy) {
      bytes = kTemplate + kTemplate[i + 1];
      size = kTemplate[i + 2];
      i += 2;
    } else if (op >= kOpLength) {
      // The header's length bytes: its tag is the byte before.
      bytes = header + 1;
      size = WriteDerHeader(header, 0, lengths[op - kOpLength]) - 1;
    }
    if (!put(bytes, size)) return false;
  }
  return true;
}

}  // namespace

uint32_t DerHeaderSize(uint32_t length) {
  uint32_t size = 2;
  if (length >= 0x80)
    for (uint32_t rest = length; rest != 0; rest >>= 8) ++size;
  return size;
}

uint32_t WriteDerHeader(uint8_t* out, uint8_t tag, uint32_t length) {
  const uint32_t size = DerHeaderSize(length);
  out[0] = tag;
  // The short form holds the length itself; the long form counts the
  // length bytes that follow, which the loop writes (none for the short).
  out[1] = (uint8_t)(size == 2 ? length : 0x80 | (size - 2));
  for (uint32_t i = size - 1; i >= 2; --i, length >>= 8) out[i] = (uint8_t)length;
  return size;
}

uint32_t TagCertificateSize(uint32_t length) {
  uint32_t lengths[kLengths];
  Measure(length, lengths);
  return Total(lengths[0]);
}

void WriteTagCertificate(uint8_t* out, const uint8_t* tag, uint32_t length) { Emit(out, nullptr, tag, length); }

const uint8_t* FindDerElement(const uint8_t** at, const uint8_t* end, uint8_t tag) {
  for (const uint8_t* p = *at; end - p >= 2; ) {
    const uint8_t found = p[0];
    uint32_t length = p[1];
    p += 2;
    if (length & 0x80) {
      uint32_t count = length & 0x7F;
      // 0 is the indefinite form, which DER never uses; nor does it use a
      // long form with a leading zero byte or for a length below 0x80.
      if (count == 0 || count > kMaxDerLengthBytes || (size_t)(end - p) < count || *p == 0) return nullptr;
      length = 0;
      while (count-- != 0) length = (length << 8) | *p++;
      if (length < 0x80) return nullptr;
    }
    if (length > (size_t)(end - p)) return nullptr;
    if (found == tag || tag == kAnyDerTag) {
      *at = p;
      return p + length;
    }
    p += length;
  }
  return nullptr;
}

bool DescendDer(const uint8_t** at, const uint8_t** end, const uint8_t* tags, int count) {
  for (int i = 0; i < count; ++i)
    if ((*end = FindDerElement(at, *end, tags[i])) == nullptr) return false;
  return true;
}

bool IsTagCertificate(const uint8_t* certificate, const uint8_t* end, const uint8_t** tag, uint32_t* length) {
  // The certificate's size grows with its tag's by one to seven bytes at a
  // time (the headers' length bytes), so at most one tag length gives it;
  // the comparison with the bytes written for that length then decides.
  const uint32_t size = (uint32_t)(end - certificate);
  const uint32_t fixed = TagCertificateSize(0);
  if (size < fixed || size > 0xFFFFFF) return false;  // far below sizes whose lengths would overflow
  for (uint32_t n = size - fixed, tries = 0; tries < 32 && n != 0xFFFFFFFF; --n, ++tries) {
    if (TagCertificateSize(n) != size) continue;
    // The tag ends where the fixed signature fields begin.
    const uint8_t* bytes = end - 74 - n;
    if (!Emit(nullptr, certificate, bytes, n)) return false;
    *tag = bytes;
    *length = n;
    return true;
  }
  return false;
}

bool WalkSignature(const uint8_t* blob, const uint8_t* end, SignatureWalk* walk) {
  walk->tag_certificates = 0;
  const uint8_t* at = blob;
  // The ContentInfo comes first: nothing before it is skipped.
  if (at == end || *at != kDerSequence || !DescendDer(&at, &end, kSignaturePath, kSignaturePathDepth)) return false;
  while (at < end) {
    const uint8_t* certificate = at;
    const uint8_t* certificate_end = FindDerElement(&at, end, kAnyDerTag);
    if (certificate_end == nullptr) return false;
    if (IsTagCertificate(certificate, certificate_end, &walk->tag, &walk->tag_length)) {
      ++walk->tag_certificates;
      walk->tag_certificate = certificate;
      walk->tag_certificate_end = certificate_end;
    }
    at = certificate_end;
  }
  return true;
}

bool FindCertificateTag(const uint8_t* blob, const uint8_t* end, const uint8_t** tag, uint32_t* length) {
  SignatureWalk walk;
  if (!WalkSignature(blob, end, &walk) || walk.tag_certificates != 1) return false;
  *tag = walk.tag;
  *length = walk.tag_length;
  return true;
}

}  // namespace tag
