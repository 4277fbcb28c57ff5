#include "tag/tag_certificate_format.h"

namespace tag {
namespace {

bool IsTagExtensionOid(const uint8_t* oid, const uint8_t* end) {
  if (end - oid != (ptrdiff_t)sizeof(kTagExtensionOid)) return false;
  for (size_t i = 0; i < sizeof(kTagExtensionOid); ++i)
    if (oid[i] != kTagExtensionOid[i]) return false;
  return true;
}

}  // namespace

const uint8_t* FindDerElement(const uint8_t** at, const uint8_t* end, uint8_t tag) {
  for (const uint8_t* p = *at; end - p >= 2; ) {
    const uint8_t found = p[0];
    uint32_t length = p[1];
    p += 2;
    if (length & 0x80) {
      uint32_t count = length & 0x7F;
      // 0 is the indefinite form, which DER never uses.
      if (count == 0 || count > kMaxDerLengthBytes || (size_t)(end - p) < count) return nullptr;
      length = 0;
      while (count-- != 0) length = (length << 8) | *p++;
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

bool WalkSignature(const uint8_t* blob, const uint8_t* end, SignatureWalk* walk) {
  // In a certificate: TBSCertificate, its extensions [3], their SEQUENCE.
  static const uint8_t kToExtensions[] = {kDerSequence, kDerContext3, kDerSequence};
  // In an extension, past its OID: extnValue, and the OCTET STRING in it.
  static const uint8_t kToTag[] = {kDerOctetString, kDerOctetString};
  walk->tag_extensions = 0;
  walk->tag = nullptr;
  const uint8_t* at = blob;
  if (!DescendDer(&at, &end, kSignaturePath, kSignaturePathDepth)) return false;
  while (at < end) {
    const uint8_t* certificate = at;
    const uint8_t* certificate_end = FindDerElement(&at, end, kAnyDerTag);
    if (certificate_end == nullptr) return false;
    // Certificates that cannot be read, or other choices of the set
    // (attribute certificates), hold no extension of ours.
    const uint8_t* extensions_end = certificate_end;
    if (DescendDer(&at, &extensions_end, kToExtensions, sizeof(kToExtensions))) {
      while (at < extensions_end) {
        const uint8_t* extension_end = FindDerElement(&at, extensions_end, kAnyDerTag);
        if (extension_end == nullptr) break;
        const uint8_t* oid_end = FindDerElement(&at, extension_end, kDerOid);
        if (oid_end != nullptr && IsTagExtensionOid(at, oid_end)) {
          ++walk->tag_extensions;
          walk->tag_certificate = certificate;
          walk->tag_certificate_end = certificate_end;
          at = oid_end;
          const uint8_t* value_end = extension_end;
          walk->tag = nullptr;
          if (DescendDer(&at, &value_end, kToTag, sizeof(kToTag))) {
            walk->tag = at;
            walk->tag_length = (uint32_t)(value_end - at);
          }
        }
        at = extension_end;
      }
    }
    at = certificate_end;
  }
  return true;
}

bool FindCertificateTag(const uint8_t* blob, const uint8_t* end, const uint8_t** tag, uint32_t* length) {
  SignatureWalk walk;
  if (!WalkSignature(blob, end, &walk) || walk.tag_extensions != 1 || walk.tag == nullptr) return false;
  *tag = walk.tag;
  *length = walk.tag_length;
  return true;
}

}  // namespace tag
