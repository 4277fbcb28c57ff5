#include "tag/tag_certificate.h"

namespace tag {
namespace {

// The fixed parts of the certificate, element by element.
constexpr uint8_t kVersion3AndSerial[] = {
    0xA0, 0x03, 0x02, 0x01, 0x02,  // [0] { INTEGER 2 }: v3
    0x02, 0x01, 0x01,              // INTEGER 1
};
constexpr uint8_t kEd25519[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};  // AlgorithmIdentifier 1.3.101.112
constexpr uint8_t kName[] = {
    0x30, 0x20, 0x31, 0x1E, 0x30, 0x1C,              // Name, RDN, AttributeTypeAndValue
    0x06, 0x03, 0x55, 0x04, 0x03,                    // 2.5.4.3: commonName
    0x0C, 0x15, 'e', 'x', 'e', 's', 't', 'u', 'b',  // UTF8String
    ' ', 'i', 'n', 's', 't', 'a', 'l', 'l', 'e', 'r', ' ', 't', 'a', 'g'};
constexpr uint8_t kValidity[] = {
    0x30, 0x1E,                                                                         //
    0x17, 0x0D, '0', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z',  // notBefore (UTCTime)
    0x17, 0x0D, '0', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z',  // notAfter
};
constexpr uint32_t kPublicKeySize = 32;  // Ed25519
constexpr uint32_t kSignatureSize = 64;

constexpr uint8_t kBitString = 0x03;

// A BIT STRING with no unused bits, `size` zero bytes: the key and the
// signature value, fixed.
constexpr uint32_t ZeroBitStringSize(uint32_t size) { return 2 + 1 + size; }

constexpr uint32_t kPublicKeyInfoContentSize = sizeof(kEd25519) + ZeroBitStringSize(kPublicKeySize);
constexpr uint32_t kTbsFixedSize = sizeof(kVersion3AndSerial) + sizeof(kEd25519) + sizeof(kName) +
                                   sizeof(kValidity) + sizeof(kName) + 2 + kPublicKeyInfoContentSize;
constexpr uint32_t kSignatureFieldsSize = sizeof(kEd25519) + ZeroBitStringSize(kSignatureSize);
static_assert(kPublicKeyInfoContentSize < 0x80 && kSignatureSize + 1 < 0x80, "one-byte lengths");

uint32_t Total(uint32_t length) { return DerHeaderSize(length) + length; }

// Writes bytes in order; each call returns where the next one goes.
uint8_t* Put(uint8_t* out, const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) out[i] = bytes[i];
  return out + size;
}
uint8_t* PutHeader(uint8_t* out, uint8_t tag, uint32_t length) { return out + WriteDerHeader(out, tag, length); }
uint8_t* PutZeroBitString(uint8_t* out, uint32_t size) {
  out = PutHeader(out, kBitString, size + 1);
  for (uint32_t i = 0; i <= size; ++i) *out++ = 0;
  return out;
}

// The content lengths of the certificate's nested elements for a tag of
// `length` bytes, innermost first.
struct Lengths {
  uint32_t value;        // extnValue: holds the OCTET STRING of the tag
  uint32_t extension;    // Extension
  uint32_t extensions;   // SEQUENCE OF Extension
  uint32_t tagged;       // [3]
  uint32_t tbs;          // TBSCertificate
  uint32_t certificate;  // Certificate
};

Lengths Measure(uint32_t length) {
  Lengths l;
  l.value = Total(length);
  l.extension = Total(sizeof(kTagExtensionOid)) + Total(l.value);
  l.extensions = Total(l.extension);
  l.tagged = Total(l.extensions);
  l.tbs = kTbsFixedSize + Total(l.tagged);
  l.certificate = Total(l.tbs) + kSignatureFieldsSize;
  return l;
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
  if (size == 2) {
    out[1] = (uint8_t)length;
  } else {
    out[1] = (uint8_t)(0x80 | (size - 2));
    for (uint32_t i = size - 1; i >= 2; --i, length >>= 8) out[i] = (uint8_t)length;
  }
  return size;
}

bool ReadDerHeader(const uint8_t* at, size_t available, DerHeader* header) {
  if (available < 2) return false;
  header->tag = at[0];
  header->size = 2;
  header->length = at[1];
  if (at[1] & 0x80) {
    const uint32_t count = at[1] & 0x7F;
    if (count == 0 || count > kMaxDerLengthBytes || available - 2 < count) return false;
    header->length = 0;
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

uint32_t TagCertificateSize(uint32_t length) { return Total(Measure(length).certificate); }

void WriteTagCertificate(uint8_t* out, const uint8_t* tag, uint32_t length) {
  const Lengths l = Measure(length);
  out = PutHeader(out, kDerSequence, l.certificate);
  out = PutHeader(out, kDerSequence, l.tbs);
  out = Put(out, kVersion3AndSerial, sizeof(kVersion3AndSerial));
  out = Put(out, kEd25519, sizeof(kEd25519));  // the signature's algorithm
  out = Put(out, kName, sizeof(kName));        // issuer
  out = Put(out, kValidity, sizeof(kValidity));
  out = Put(out, kName, sizeof(kName));  // subject
  out = PutHeader(out, kDerSequence, kPublicKeyInfoContentSize);
  out = Put(out, kEd25519, sizeof(kEd25519));
  out = PutZeroBitString(out, kPublicKeySize);
  out = PutHeader(out, kDerContext3, l.tagged);
  out = PutHeader(out, kDerSequence, l.extensions);
  out = PutHeader(out, kDerSequence, l.extension);  // non-critical: no BOOLEAN, DER leaves out the default
  out = PutHeader(out, kDerOid, sizeof(kTagExtensionOid));
  out = Put(out, kTagExtensionOid, sizeof(kTagExtensionOid));
  out = PutHeader(out, kDerOctetString, l.value);
  out = PutHeader(out, kDerOctetString, length);
  out = Put(out, tag, length);
  out = Put(out, kEd25519, sizeof(kEd25519));  // signatureAlgorithm
  PutZeroBitString(out, kSignatureSize);
}

}  // namespace tag
