#include "tag/tag_stamp.h"

#include "pe/pe_format.h"

namespace tag {
namespace {

// The word sum of a 4-byte field holding `value` at file offset `at`.
uint32_t FieldSum(uint32_t value, uint64_t at) {
  uint8_t bytes[4];
  WriteLe32(bytes, value);
  return pe::WordSumAt(bytes, 4, at);
}

// The word sum of the two fields that hold the certificate table's size:
// data directory 4's Size and the entry's own length.
uint32_t SizeFieldsSum(uint32_t table_size, uint32_t size_field, uint32_t table) {
  return (uint32_t)(((uint64_t)FieldSum(table_size, size_field) + FieldSum(table_size, table)) % 0xFFFF);
}

uint32_t AddSums(uint64_t a, uint64_t b) { return (uint32_t)((a + b) % 0xFFFF); }
uint32_t SubtractSum(uint64_t a, uint64_t b) { return (uint32_t)((a + 0xFFFF - b % 0xFFFF) % 0xFFFF); }

// The word sum of the whole file but the checksum field, modulo 0xFFFF.
uint32_t SumOfFile(const uint8_t* image, size_t size, uint32_t checksum_field) {
  uint64_t sum = pe::WordSumAt(image, checksum_field, 0);
  uint64_t after = (uint64_t)checksum_field + 4;
  return AddSums(sum, pe::WordSumAt(image + after, size - after, after));
}

}  // namespace

SiteRefusal FindTagSite(const uint8_t* image, size_t size, TagSite* site) {
  CertificateTable table;
  if (!LocateCertificateTable(image, size, &table)) return SiteRefusal::kNotPe32;

  TagSite s;
  s.checksum_field = pe::OptionalField(table.headers, pe::kCheckSumOffset);
  s.size_field = table.directory + 4;
  s.file_size = size;
  s.table = table.offset;
  const uint32_t table_size = table.size;
  if (s.table == 0) return SiteRefusal::kUnsigned;
  if (s.table < (uint64_t)s.size_field + 4 || (uint64_t)s.table + table_size != size) return SiteRefusal::kTableNotAtEnd;
  if (table_size < kCertificateHeaderSize + kBlobPrefixSize || ReadLe32(image + s.table) != table_size)
    return SiteRefusal::kNotOneEntry;
  const uint8_t* blob = image + s.table + kCertificateHeaderSize;
  const uint32_t offset = TagOffsetFromSignature(blob);
  if (offset == 0) return SiteRefusal::kNotDerSequence;
  s.blob_length = SignatureLength(blob);
  if (s.blob_length % 8 == 5) {
    site->blob_length = s.blob_length;  // the refusal names it
    return SiteRefusal::kBlobLength8nPlus5;
  }
  if (offset > table_size) return SiteRefusal::kEntryShorterThanBlob;
  s.record = s.table + offset;
  s.has_tag = s.record < size;
  if (s.has_tag && (size - s.record < kRecordHeaderSize || !HasRecordMagic(image + s.record)))
    return SiteRefusal::kForeignData;

  // The stored checksum is the sum of every word but its own, folded, plus
  // the length; a folded sum lies in 1..0xFFFF. Only then is it trusted.
  const uint32_t stored = ReadLe32(image + s.checksum_field);
  uint32_t whole;
  if (stored > size && stored - size <= 0xFFFF)
    whole = (uint32_t)((stored - size) % 0xFFFF);
  else
    whole = SumOfFile(image, size, s.checksum_field);
  // Take out what a stamp replaces: the old tail and the two size fields.
  const uint32_t old_tail = pe::WordSumAt(image + s.record, size - s.record, s.record);
  const uint32_t replaced = AddSums(old_tail, SizeFieldsSum(table_size, s.size_field, s.table));
  s.kept_sum = SubtractSum(whole, replaced);
  *site = s;
  return SiteRefusal::kNone;
}

size_t TagTailSize(const TagSite& site, size_t length) {
  if (length == 0) return 0;
  // Certificate entries end on 8-byte boundaries, counted from the table.
  uint64_t entry_end = (uint64_t)site.record - site.table + kRecordHeaderSize + length;
  return (size_t)(((entry_end + 7) & ~(uint64_t)7) - (site.record - site.table));
}

bool PlanTagStamp(const TagSite& site, const uint8_t* tag, size_t length, uint8_t* tail, TagStamp* stamp) {
  if (length != 0 && CheckTagText(tag, length) != TagRefusal::kNone) return false;
  const size_t tail_size = TagTailSize(site, length);
  const uint64_t size = (uint64_t)site.record + tail_size;
  if (size > 0xFFFFFFFFull) return false;
  if (length != 0) {
    WriteTagRecord(tail, tag, length);
    for (size_t i = kRecordHeaderSize + length; i < tail_size; ++i) tail[i] = 0;
  }
  const uint32_t table_size = (uint32_t)(size - site.table);
  uint32_t sum = AddSums(site.kept_sum, pe::WordSumAt(tail, tail_size, site.record));
  sum = AddSums(sum, SizeFieldsSum(table_size, site.size_field, site.table));

  stamp->kept = site.record;
  stamp->field_offset[0] = site.checksum_field;
  stamp->field_offset[1] = site.size_field;
  stamp->field_offset[2] = site.table;
  WriteLe32(stamp->field_value[0], pe::FinishChecksum(sum, size));
  WriteLe32(stamp->field_value[1], table_size);
  WriteLe32(stamp->field_value[2], table_size);
  stamp->tail = tail;
  stamp->tail_size = (uint32_t)tail_size;
  stamp->size = size;
  return true;
}

void StampPieces(const uint8_t* image, const TagStamp& stamp, StampPiece pieces[kStampPieces]) {
  uint32_t at = 0;
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    pieces[n++] = {image + at, stamp.field_offset[i] - at};
    pieces[n++] = {stamp.field_value[i], 4};
    at = stamp.field_offset[i] + 4;
  }
  pieces[n++] = {image + at, stamp.kept - at};
  pieces[n++] = {stamp.tail, stamp.tail_size};
}

}  // namespace tag
