// The installer tag: where it lives in a signed PE file, its record, and
// which tags are usable. Byte-level only, shared by the stub's reader, the
// host tools and the stamp plan (tag_stamp.h).
//
// A tag takes one of two forms. The certificate form (the default) lies
// inside the signature blob, in a certificate of its own: see
// tag_certificate_format.h. The padding form, which installers stamped
// before it existed use, is a record behind the blob:
//
//   N + 24 + 128     data directory 4 (see pe_format.h): T, a file offset
//   T                WIN_CERTIFICATE header: dwLength, revision, type
//   T + 8            signature blob: 30 82 LL LL ... (L: 16 bits, big-endian)
//   T + P            tag record: "Zact", n (16 bits, big-endian), n bytes
//
// P = (L + 18) & ~7. It is the first 8-byte boundary at or after the blob's
// end for every L except L % 8 == 5, where it falls on the blob's last byte;
// files already tagged rely on this rule, so it stays as it is, and a record
// there is not read (it is not after the blob).
//
// The one rule of every reader and the stamp plan (docs/tag-rule.md): a tag
// is read only inside the first certificate entry, from T + 8 to
// T + min(dwLength, the table's size), that entry inside the file; the entry
// opens with the ContentInfo SEQUENCE, which lies inside it; the certificate
// form is a tag certificate in its certificate set (tag_certificate_format.h);
// the padding form is a whole record inside the entry, after the blob, with
// only zeros between the two.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pe/pe_format.h"

namespace tag {

constexpr size_t kCertificateHeaderSize = 8;
constexpr size_t kBlobPrefixSize = 4;
constexpr uint8_t kRecordMagic[4] = {0x5A, 0x61, 0x63, 0x74};  // "Zact"
constexpr size_t kRecordLengthOffset = 4;
constexpr size_t kRecordHeaderSize = 6;
// A tag and its terminator must stay below 0x10000 bytes.
constexpr uint32_t kMaxTagLength = 65534;

// The certificate table of a PE32 image: its file offset and size as data
// directory 4 gives them, and where that directory entry lies.
struct CertificateTable {
  pe::Headers headers;  // the image's, as pe::FindHeaders found them
  uint32_t offset;      // T; 0 when the image is unsigned
  uint32_t size;
  uint32_t directory;   // file offset of the directory entry
};

// Locates the certificate table of the PE32 image in `size` bytes. False
// when the bytes are not a PE32 image (pe::FindHeaders); an unsigned image
// gives true with offset 0. Nothing of the table itself is checked.
bool LocateCertificateTable(const uint8_t* image, size_t size, CertificateTable* table);

// The first certificate entry of the image held in `size` bytes, or null
// when the file is not a PE32 image, has no certificate table, or the
// table's entry header and blob prefix do not lie inside the bytes.
const uint8_t* FindCertificateTable(const uint8_t* image, size_t size);

// The first certificate entry as every reader takes it (see above).
struct SignatureEntry {
  const uint8_t* table;     // T: the entry's header
  const uint8_t* blob;      // T + 8: the ContentInfo
  const uint8_t* blob_end;  // the end of its DER content
  const uint8_t* end;       // T + min(dwLength, the table's size)
};

// Finds that entry in the image held in `size` bytes: false when the image
// has no certificate table, the entry does not lie inside the file, or does
// not open with a DER SEQUENCE of definite length that ends inside it.
bool FindSignatureEntry(const uint8_t* image, size_t size, SignatureEntry* entry);

// The tag record of the padding form in `entry`: inside it, after the blob,
// only zeros between the two (see above).
bool FindTagRecordIn(const SignatureEntry& entry, const uint8_t** tag, uint32_t* length);

// The signature blob's length L from its 4-byte prefix at `blob`.
uint32_t SignatureLength(const uint8_t* blob);

// P for the signature blob that starts at `blob` (4 bytes readable), or 0
// when the blob does not open with 30 82.
uint32_t TagOffsetFromSignature(const uint8_t* blob);

// True when the 4 bytes at `record` are the record's magic.
bool HasRecordMagic(const uint8_t* record);

// True when `size` bytes at `record` open with a whole tag record: the
// magic and a length whose bytes follow inside `size`.
bool ParseTagRecord(const uint8_t* record, size_t size, const uint8_t** tag, uint32_t* length);

// Writes the record of a tag of `length` bytes (at most kMaxTagLength) to
// `record`, kRecordHeaderSize + length bytes.
void WriteTagRecord(uint8_t* record, const uint8_t* tag, size_t length);

// The two forms a tag is stored in; readers look for them in this order.
enum class TagForm : uint8_t { kCertificate, kPadding };

// Locates the tag of the certificate form inside the signature blob of the
// entry (FindSignatureEntry, tag::FindCertificateTag); like FindTagRecord,
// says nothing of whether it is usable.
bool FindTagInSignature(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length);

// Locates the tag record behind the signature blob (FindSignatureEntry,
// FindTagRecordIn): sets `tag` and `length` to the stored bytes. Says
// nothing of whether the tag is usable: ReadTag does.
bool FindTagRecord(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length);

// Why a tag is refused; kNone when it is usable. A tag is quoted in command
// lines, where a blank or a double quote could end its argument early and
// start another, and the stub copies it as a zero-terminated string.
enum class TagRefusal { kNone, kEmpty, kTooLong, kBlank, kDoubleQuote, kZeroByte };

// The rule for a tag to be stamped: not empty, at most kMaxTagLength bytes,
// no blank, double quote or zero byte.
TagRefusal CheckTagText(const uint8_t* tag, size_t length);

// A tag as every reader (the stub, stubtool tag --get and show) takes it.
struct StoredTag {
  const uint8_t* bytes;    // the tag: the stored bytes up to their first zero
  uint32_t length;
  uint32_t record_length;  // how many bytes are stored (n, for a record)
  TagRefusal refusal;      // kNone, kTooLong, kBlank or kDoubleQuote
  TagForm form;            // where it was found
};

enum class TagRead { kNone, kUsable, kRefused };

// The one reading rule. The tag is the certificate form's when the
// signature holds one (FindTagInSignature), else the record's
// (FindTagRecord); neither is kNone. Stored bytes of more than
// kMaxTagLength, or whose bytes before the first zero hold a blank or a
// double quote, are kRefused; otherwise the tag is those bytes (possibly
// none) and kUsable. The form found first decides, usable or not.
TagRead ReadTag(const uint8_t* image, size_t size, StoredTag* found);

}  // namespace tag
