// Stamping an installer tag into a signed file, as a plan: which bytes of
// the signed file stay, which three 4-byte fields change, and which bytes
// follow. Computed from the headers and the tail only, so the tool that
// writes a stamped copy and the server that streams one send the same bytes
// without either reading the file's middle.
//
// The stamped file is the signed file up to the tag's place (T + P, see
// installer_tag_format.h) with these fields replaced
//
//   N + 24 + 64     the PE checksum
//   N + 24 + 132    data directory 4's Size: the certificate table's size
//   T               the certificate entry's dwLength, the same size
//
// then the tag record, zero-padded so that the entry ends on an 8-byte
// boundary counted from T. A stamp with no record clears the tag.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tag/installer_tag_format.h"

namespace tag {

// Why a file cannot carry a tag; kNone when it can.
enum class SiteRefusal {
  kNone,
  kNotPe32,               // no MZ/PE headers, or not the PE32 layout
  kUnsigned,              // no certificate table
  kTableNotAtEnd,         // the table does not end where the file ends
  kNotOneEntry,           // the first entry's length is not the table's
  kNotDerSequence,        // the blob does not open with 30 82
  kBlobLength8nPlus5,     // the tag's place falls on the blob's last byte
  kEntryShorterThanBlob,  // the place lies past the entry's end
  kForeignData,           // bytes follow the signature that are not a tag
};

// Where a tag goes in one signed file: found once, used for any tag.
struct TagSite {
  uint32_t checksum_field;  // file offsets of the fields a stamp changes
  uint32_t size_field;
  uint32_t table;           // T
  uint32_t record;          // T + P: the bytes kept end here
  uint32_t blob_length;     // L
  uint64_t file_size;
  // The word sum, modulo 0xFFFF, of the bytes kept with the three fields
  // taken as zero. From the stored checksum when that can be right (the
  // kept bytes are then never read), else summed.
  uint32_t kept_sum;
  bool has_tag;             // a tag record lies at T + P
};

// Fills `site` on kNone; on kBlobLength8nPlus5 only its blob_length, which
// the refusal names.
SiteRefusal FindTagSite(const uint8_t* image, size_t size, TagSite* site);

// A tag is stamped only when CheckTagText (installer_tag_format.h) accepts
// it: the stub would refuse or cut short any other.

// The bytes that follow the kept ones for a tag of `length` bytes at
// `site`: the record and its padding, none for length 0.
size_t TagTailSize(const TagSite& site, size_t length);

struct TagStamp {
  uint32_t kept;             // bytes of the signed file that stay: T + P
  uint32_t field_offset[3];  // ascending, all below `kept`
  uint8_t field_value[3][4];
  const uint8_t* tail;       // the record and its padding
  uint32_t tail_size;
  uint64_t size;             // of the stamped file
};

// Plans the stamp of `tag` (length 0: no record, the tag cleared) at `site`,
// writing the tail into `tail`, TagTailSize bytes. False when the tag is
// refused (see CheckTagText) or the file would reach 4 GiB.
bool PlanTagStamp(const TagSite& site, const uint8_t* tag, size_t length, uint8_t* tail, TagStamp* stamp);

// The stamped file as consecutive pieces: ranges of the signed `image` and
// bytes of `stamp`. Pieces point into both, so both must outlive them.
struct StampPiece {
  const uint8_t* bytes;
  uint32_t size;
};
constexpr int kStampPieces = 8;
void StampPieces(const uint8_t* image, const TagStamp& stamp, StampPiece pieces[kStampPieces]);

}  // namespace tag
