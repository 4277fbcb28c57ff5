// The installer tag inside the signature: one extra X.509 certificate in
// the SignedData `certificates` set of the Authenticode blob, carrying the
// tag in an extension of our own. Verifiers take from that set only the
// certificates that build the signer's chain, and the set is not covered by
// the signature, so the file stays signed and nothing but the usual padding
// follows the blob (see tag_certificate.h for the certificate itself).
//
//   ContentInfo        30 ..  contentType 06 .. (signedData),
//     [0]              A0 ..
//       SignedData     30 ..  version 02, digestAlgorithms 31, contentInfo 30,
//         certificates A0 ..  Certificate 30 .., ...   <- the tag certificate
//         crls, signerInfos                               among them
//   Certificate        30 ..  TBSCertificate 30 .., signatureAlgorithm, value
//     TBSCertificate   ..., extensions [3] A3 .. { SEQUENCE 30 .. of
//       Extension      30 ..  extnID 06 .. kTagExtensionOid (no critical flag),
//                             extnValue 04 .. { OCTET STRING 04 .. the tag }
//
// Byte-level and bounded, shared by the stub's reader, the host tools and
// the fuzzers: no OS, no heap, no exceptions, no C runtime.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tag {

// The extension's OID: 2.25 and the decimal value of a UUID generated once
// for this project (6b68b500-ab22-41c5-acad-0fe8ef2c4556), as its content
// bytes. No one else issues an OID under that UUID.
constexpr char kTagExtensionOidText[] = "2.25.142771065591375232184010753550930691414";
constexpr uint8_t kTagExtensionOid[] = {0x69, 0x81, 0xD6, 0xE8, 0xDA, 0xC0, 0x95, 0xB2, 0x92, 0x87,
                                        0x8B, 0xAC, 0xD6, 0xC3, 0xFD, 0x8E, 0xF9, 0xB1, 0x8A, 0x56};

// DER tags of the elements on the way to the tag.
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerOid = 0x06;
constexpr uint8_t kDerContext0 = 0xA0;  // [0] constructed: SignedData's wrapper, the certificates set
constexpr uint8_t kDerContext3 = 0xA3;  // [3] constructed: a TBSCertificate's extensions

// At most 4 length bytes: lengths below 4 GiB, whatever the host.
constexpr uint32_t kMaxDerLengthBytes = 4;

// Matches any tag in FindDerElement.
constexpr uint8_t kAnyDerTag = 0;

// The first element tagged `tag` (kAnyDerTag: the first element) among the
// elements from `*at` to `end`, the others skipped: `*at` moved to its
// content, and its content's end returned. Null when there is none, or when
// a header on the way is cut short, has a length DER does not write (the
// indefinite form 0x80, a long form with a leading zero byte or for a length
// below 0x80) or more than 4 length bytes, or its content runs past `end`. Only one-byte tags
// are read: the structures walked here use no others.
const uint8_t* FindDerElement(const uint8_t** at, const uint8_t* end, uint8_t tag);

// Descends from the elements in [*at, *end) into the first one tagged
// tags[0] (FindDerElement), then inside it into the first tagged tags[1],
// and so on: `*at` and `*end` become the last one's content. False when one
// is missing or cannot be read.
bool DescendDer(const uint8_t** at, const uint8_t** end, const uint8_t* tags, int count);

// The four elements whose lengths hold the certificate set, from the blob:
// ContentInfo, its [0], SignedData and the certificates [0] itself.
constexpr int kSignaturePathDepth = 4;
constexpr uint8_t kSignaturePath[kSignaturePathDepth] = {kDerSequence, kDerContext0, kDerSequence, kDerContext0};

// The most bytes a DER header takes here: a tag and 1 + 4 length bytes.
constexpr uint32_t kMaxDerHeaderSize = 2 + kMaxDerLengthBytes;

// The size of the shortest DER header for `length` content bytes: 2 to 6.
uint32_t DerHeaderSize(uint32_t length);

// Writes that header for `tag`; returns its size.
uint32_t WriteDerHeader(uint8_t* out, uint8_t tag, uint32_t length);

// The tag certificate is fixed but for its tag: its bytes are a function of
// the tag alone (tag_certificate.h writes them). A certificate counts as the
// tag certificate only when it is those bytes exactly: the one name as
// subject and issuer, the fixed key and signature, one non-critical
// extension whose OID comes first and whose value is an OCTET STRING of the
// tag, as a plain Certificate choice of the set. So no signer's certificate,
// whatever its extensions, is ever read as the tag or removed with it.
uint32_t TagCertificateSize(uint32_t length);

// True with the tag's bytes when the element [certificate, end) is a tag
// certificate (see above).
bool IsTagCertificate(const uint8_t* certificate, const uint8_t* end, const uint8_t** tag, uint32_t* length);

// Writes the tag certificate of a tag of `length` bytes to `out`,
// TagCertificateSize(length) bytes.
void WriteTagCertificate(uint8_t* out, const uint8_t* tag, uint32_t length);

// What the walk found in one signature blob.
struct SignatureWalk {
  // How many tag certificates the set holds (IsTagCertificate), and the
  // last of them with its tag.
  uint32_t tag_certificates;
  const uint8_t* tag_certificate;
  const uint8_t* tag_certificate_end;
  const uint8_t* tag;
  uint32_t tag_length;
};

// Walks the signature blob [blob, end), which must open with the
// ContentInfo SEQUENCE: down kSignaturePath to the certificates set
// (DescendDer), then over each element of the set. Every length is checked
// against its parent before it is used. False when the path to the
// certificate set cannot be read or an element of the set runs past it.
// The depth is fixed, and every step moves forward, so any input ends.
bool WalkSignature(const uint8_t* blob, const uint8_t* end, SignatureWalk* walk);

// The tag of the certificate form in the signature blob [blob, end): true
// with its bytes when the set holds exactly one tag certificate. Says
// nothing of whether the tag is usable: ReadTag (installer_tag_format.h)
// does.
bool FindCertificateTag(const uint8_t* blob, const uint8_t* end, const uint8_t** tag, uint32_t* length);

}  // namespace tag
