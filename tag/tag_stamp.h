// Stamping an installer tag into a signed file, as a plan: which bytes of
// the signed file stay, which fields and DER headers change, and which bytes
// are new. Computed from the headers and the certificate table only, so the
// tool that writes a stamped copy and the server that streams one send the
// same bytes without either reading the file's middle.
//
// The stamped file is the signed file up to its signature blob (T + 8, see
// installer_tag_format.h) with three fields replaced
//
//   N + 24 + 64     the PE checksum: 0 when it was 0, else the right one
//   N + 24 + 132    data directory 4's Size: the certificate table's size
//   T               the certificate entry's dwLength, the same size
//
// then the signature blob and zeros up to an 8-byte boundary counted from
// T. In the certificate form the blob gains the tag certificate at the end
// of its certificate set, and the four DER headers that hold the set
// (ContentInfo, [0], SignedData, the set) are rewritten with the longer
// lengths, in the shortest form, so one may grow by a byte. In the padding
// form the blob is the signed one and the tag record follows the zeros, then
// zeros again to the next boundary. A stamp with no tag clears it: both
// take out a tag of either form first, so what is left is the signed file,
// byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tag/installer_tag_format.h"
#include "tag/tag_certificate.h"
#include "tag/tag_certificate_format.h"

namespace tag {

// One contiguous run of bytes: of the mapped file, or of a plan's own.
struct Span {
  const uint8_t* bytes;
  size_t size;
};

// Why a file cannot carry a tag; kNone when it can.
enum class SiteRefusal {
  kNone,
  kNotPe32,               // no MZ/PE headers, or not the PE32 layout
  kUnsigned,              // no certificate table
  kTableNotAtEnd,         // the table does not end where the file ends
  kNotOneEntry,           // the first entry's length is not the table's
  kNotDerSequence,        // the entry does not open with a DER SEQUENCE of definite length
  kEntryShorterThanBlob,  // the blob runs past the entry's end
  kForeignData,           // bytes follow the blob that are neither padding nor a tag record
  kBothForms,             // a tag certificate and a tag record: only a crafted file has both
  kSeveralTags,           // the signature holds more than one tag certificate
  kTagOidInSignature,     // our OID stands in the signature outside a tag certificate
  kLengthsNotShortest,    // a DER length around the certificate set is not in its shortest form
  // Only for one form:
  kNoCertificateSet,   // certificate form: the path to the certificate set cannot be read
  kNotTwoByteLength,   // padding form: the blob does not open with 30 82
  kBlobLength8nPlus5,  // padding form: the tag's place falls on the blob's last byte
};

// A kept range of the signed file and the word sum of its bytes where they
// lie in it, so that the checksum of a stamped file needs no more reading.
struct KeptRange {
  uint32_t start;
  uint32_t size;
  uint32_t sum;  // modulo 0xFFFF
};

// The kept ranges of the blob when its DER headers are rewritten: between
// the four headers, the certificate set before and after a tag certificate,
// and the rest of the blob (CRLs, signer infos).
constexpr int kKeptBlobRanges = kSignaturePathDepth + 2;

// Where a tag goes in one signed file: found once, used for any tag.
struct TagSite {
  uint32_t checksum_field;  // file offsets of the fields a stamp changes
  uint32_t size_field;
  uint32_t table;           // T; the blob starts at T + 8
  uint64_t file_size;
  bool checksum_zero;       // the stored checksum is 0, and a stamp keeps it so
  uint32_t prefix_sum;      // word sum of [0, T + 8), the three fields taken as zero
  bool has_tag;             // a tag of either form, usable or not
  TagForm tag_form;
  // Why a tag of each form cannot be stamped (index: TagForm); kNone when it can.
  SiteRefusal form_refusal[2];
  uint32_t blob_length;     // L of the signed file's blob, which a refusal may name
  // The blob as it is stored, kept whole when its headers stay.
  KeptRange blob;
  // When the path to the certificate set could be read: the offset and
  // content length of its four elements, outermost first, as stored, and
  // the kept ranges between them.
  bool rewritable;
  uint32_t header[kSignaturePathDepth];
  uint32_t content_length[kSignaturePathDepth];
  uint32_t tag_certificate_size;  // 0 when the set holds none
  KeptRange kept[kKeptBlobRanges];
};

// Fills `site` and returns what stops any stamp or clearing; on kNone, a
// stamp of one form may still be refused: see StampRefusal.
SiteRefusal FindTagSite(const uint8_t* image, size_t size, TagSite* site);

// Why `site` cannot take a tag of `form` (kNone when it can). Call only
// after FindTagSite gave kNone.
inline SiteRefusal StampRefusal(const TagSite& site, TagForm form) { return site.form_refusal[(int)form]; }

// A tag is stamped only when CheckTagText (installer_tag_format.h) accepts
// it: the stub would refuse or cut short any other.

// Room for the new bytes of a stamp of a tag of `length` bytes: the tag
// certificate, the padding and the record.
size_t TagTailCapacity(TagForm form, size_t length);

// The fields every stamp changes: the checksum and the table's size in its
// two places.
constexpr int kStampedFields = 3;
// The pieces after the kept bytes: four headers and the kept ranges of the
// blob, the tag certificate, and the zeros and record that end the table.
constexpr int kMaxTailPieces = 2 * kSignaturePathDepth + 2 + 1 + 1;
// The whole stamped file: the kept bytes split by the fields, then the rest.
constexpr int kMaxStampPieces = 2 * kStampedFields + 1 + kMaxTailPieces;

struct TagStamp {
  uint32_t kept;  // bytes of the signed file that stay but for the fields: T + 8
  uint32_t field_offset[kStampedFields];  // ascending, all below `kept`
  uint8_t field_value[kStampedFields][4];
  uint8_t headers[kSignaturePathDepth][kMaxDerHeaderSize];  // rewritten DER headers
  Span tail[kMaxTailPieces];  // into the image, `headers` and the caller's tail buffer
  int tail_count;
  uint64_t size;  // of the stamped file
};

// Plans the stamp of `tag` (length 0: no tag, cleared) in `form` at `site`
// of `image`, writing the new bytes into `buffer` (TagTailCapacity bytes).
// False when the tag is refused (see CheckTagText), the form is refused at
// this site (StampRefusal), or the file would reach 4 GiB. The stamp points
// into itself: fill it where it stays.
bool PlanTagStamp(const uint8_t* image, const TagSite& site, TagForm form, const uint8_t* tag, size_t length,
                  uint8_t* buffer, TagStamp* stamp);

// The stamped file as consecutive pieces: ranges of the signed `image`, of
// `stamp` and of its buffer; returns how many (some may be empty).
int StampPieces(const uint8_t* image, const TagStamp& stamp, Span pieces[kMaxStampPieces]);

}  // namespace tag
