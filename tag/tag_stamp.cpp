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

// The word sum of bytes moved from file offset `from` to `to`: moved by an
// odd count, each byte changes halves, which is a factor of 2^8 modulo 0xFFFF.
uint32_t MovedSum(uint32_t sum, uint64_t from, uint64_t to) {
  return ((from ^ to) & 1) != 0 ? (uint32_t)((uint64_t)sum * 256 % 0xFFFF) : sum;
}

KeptRange Kept(const uint8_t* image, uint32_t start, uint32_t end) {
  return KeptRange{start, end - start, pe::WordSumAt(image + start, end - start, start)};
}

// The content lengths of the four elements around the certificate set when
// it holds `certificate` bytes of tag certificate instead of the ones it
// holds: each grows by what its one changed child grew, header included.
void PathLengths(const TagSite& site, uint32_t certificate, uint64_t lengths[kSignaturePathDepth]) {
  int64_t growth = (int64_t)certificate - (int64_t)site.tag_certificate_size;
  for (int i = kSignaturePathDepth - 1; i >= 0; --i) {
    const uint64_t before = site.content_length[i];
    lengths[i] = (uint64_t)((int64_t)before + growth);
    const uint64_t header = lengths[i] > 0xFFFFFFFFu ? kMaxDerHeaderSize + 1 : DerHeaderSize((uint32_t)lengths[i]);
    growth = (int64_t)(header + lengths[i]) - (int64_t)(DerHeaderSize((uint32_t)before) + before);
  }
}

// Reads the path to the certificate set as the walk does, one element at a
// time, and the kept ranges around its headers. False when a header on it
// is not in its shortest form: rewritten, it would not come back as it was.
bool FindPath(const uint8_t* image, uint32_t blob, uint32_t blob_end, const SignatureWalk& walk, TagSite* s) {
  const uint8_t* at = image + blob;
  const uint8_t* end = image + blob_end;
  uint32_t content[kSignaturePathDepth];
  for (int i = 0; i < kSignaturePathDepth; ++i) {
    if (!DescendDer(&at, &end, &kSignaturePath[i], 1)) return false;  // the walk went this way
    const uint32_t length = (uint32_t)(end - at);
    if (!IsShortestDerHeader(image + blob, at, kSignaturePath[i], length)) return false;
    content[i] = (uint32_t)(at - image);
    s->content_length[i] = length;
    s->header[i] = content[i] - DerHeaderSize(length);
  }
  const uint32_t set_end = (uint32_t)(end - image);
  uint32_t certificate = set_end, certificate_end = set_end;
  if (walk.tag_certificates == 1) {
    certificate = (uint32_t)(walk.tag_certificate - image);
    certificate_end = (uint32_t)(walk.tag_certificate_end - image);
  }
  s->tag_certificate_size = certificate_end - certificate;
  for (int i = 0; i + 1 < kSignaturePathDepth; ++i) s->kept[i] = Kept(image, content[i], s->header[i + 1]);
  s->kept[3] = Kept(image, content[3], certificate);
  s->kept[4] = Kept(image, certificate_end, set_end);
  s->kept[5] = Kept(image, set_end, blob_end);
  return true;
}

}  // namespace

SiteRefusal FindTagSite(const uint8_t* image, size_t size, TagSite* site) {
  CertificateTable table;
  if (!LocateCertificateTable(image, size, &table)) return SiteRefusal::kNotPe32;

  TagSite s{};
  s.checksum_field = pe::OptionalField(table.headers, pe::kCheckSumOffset);
  s.size_field = table.directory + 4;
  s.file_size = size;
  s.table = table.offset;
  const uint32_t table_size = table.size;
  if (s.table == 0) return SiteRefusal::kUnsigned;
  if (s.table < (uint64_t)s.size_field + 4 || (uint64_t)s.table + table_size != size) return SiteRefusal::kTableNotAtEnd;
  if (table_size < kCertificateHeaderSize + kBlobPrefixSize || ReadLe32(image + s.table) != table_size)
    return SiteRefusal::kNotOneEntry;

  // The blob: one DER SEQUENCE at the entry's start, inside it.
  const uint32_t blob = s.table + (uint32_t)kCertificateHeaderSize;
  DerHeader outer;
  if (!ReadDerHeader(image + blob, size - blob, &outer) || outer.tag != kDerSequence)
    return SiteRefusal::kNotDerSequence;
  if (outer.length > size - blob - outer.size) return SiteRefusal::kEntryShorterThanBlob;
  const uint32_t blob_end = blob + outer.size + outer.length;
  s.blob = Kept(image, blob, blob_end);

  // The tags of either form, by the readers' own rule; the checks above
  // make the entry the whole table, so the readers see what is rewritten.
  SignatureEntry entry;
  if (!FindSignatureEntry(image, size, &entry)) return SiteRefusal::kNotDerSequence;
  SignatureWalk walk;
  const bool walked = WalkSignature(entry.blob, entry.blob_end, &walk);
  if (walked && walk.tag_certificates > 1) return SiteRefusal::kSeveralTags;
  const bool in_signature = walked && walk.tag_certificates == 1;
  // Our OID anywhere in the blob but in the tag certificate: a signer's
  // certificate or a nested signature carries it, and none of those may be
  // taken for the tag or removed with it.
  if (in_signature ? CarriesTagOid(entry.blob, walk.tag_certificate) ||
                         CarriesTagOid(walk.tag_certificate_end, entry.blob_end)
                   : CarriesTagOid(entry.blob, entry.blob_end))
    return SiteRefusal::kTagOidInSignature;
  const uint8_t* tag_bytes;
  uint32_t tag_length;
  const bool in_padding = FindTagRecordIn(entry, &tag_bytes, &tag_length);
  // Without a record, only the usual fewer than 8 zeros follow the blob.
  if (!in_padding) {
    if (size - blob_end >= 8) return SiteRefusal::kForeignData;
    for (uint32_t i = blob_end; i < size; ++i)
      if (image[i] != 0) return SiteRefusal::kForeignData;
  }
  if (in_signature && in_padding) return SiteRefusal::kBothForms;
  s.has_tag = in_signature || in_padding;
  s.tag_form = in_signature ? TagForm::kCertificate : TagForm::kPadding;

  s.rewritable = walked && FindPath(image, blob, blob_end, walk, &s);
  if (in_signature && !s.rewritable) return SiteRefusal::kLengthsNotShortest;
  SiteRefusal& certificate = s.form_refusal[(int)TagForm::kCertificate];
  if (!walked)
    certificate = SiteRefusal::kNoCertificateSet;
  else if (!s.rewritable)
    certificate = SiteRefusal::kLengthsNotShortest;

  // The padding form keeps the signed blob, whose length decides the place.
  bool two_byte_length = TagOffsetFromSignature(image + blob) != 0;
  s.blob_length = outer.length;
  if (in_signature) {
    uint64_t lengths[kSignaturePathDepth];
    PathLengths(s, 0, lengths);
    s.blob_length = (uint32_t)lengths[0];
    two_byte_length = DerHeaderSize(s.blob_length) == kBlobPrefixSize;
  }
  SiteRefusal& padding = s.form_refusal[(int)TagForm::kPadding];
  if (!two_byte_length)
    padding = SiteRefusal::kNotTwoByteLength;
  else if (s.blob_length % 8 == 5)
    padding = SiteRefusal::kBlobLength8nPlus5;

  // A checksum of 0 says that none was computed, and stays 0, so that
  // clearing gives back the signed file; any other is computed afresh over
  // the whole file, a stale one included, never carried forward.
  s.checksum_zero = ReadLe32(image + s.checksum_field) == 0;
  if (!s.checksum_zero) {
    const uint32_t whole = SumOfFile(image, size, s.checksum_field);
    // Take out what a stamp replaces: the entry's content and the two size fields.
    const uint32_t content = pe::WordSumAt(image + blob, size - blob, blob);
    s.prefix_sum = SubtractSum(whole, AddSums(content, SizeFieldsSum(table_size, s.size_field, s.table)));
  }
  *site = s;
  return SiteRefusal::kNone;
}

size_t TagTailCapacity(TagForm form, size_t length) {
  if (length > kMaxTagLength) length = kMaxTagLength;
  size_t capacity = 7;  // zeros to an 8-byte boundary
  if (length != 0 && form == TagForm::kCertificate) capacity += TagCertificateSize((uint32_t)length);
  if (length != 0 && form == TagForm::kPadding) capacity += kRecordHeaderSize + length + 7;
  return capacity;
}

bool PlanTagStamp(const uint8_t* image, const TagSite& site, TagForm form, const uint8_t* tag, size_t length,
                  uint8_t* buffer, TagStamp* stamp) {
  if (length != 0 && (CheckTagText(tag, length) != TagRefusal::kNone || StampRefusal(site, form) != SiteRefusal::kNone))
    return false;
  const bool certificate = length != 0 && form == TagForm::kCertificate;
  const bool record = length != 0 && form == TagForm::kPadding;
  // The headers stay as they are unless a tag certificate comes or goes.
  const bool rewrite = certificate || site.tag_certificate_size != 0;
  if (rewrite && !site.rewritable) return false;

  uint64_t at = site.table + kCertificateHeaderSize;  // in the stamped file
  uint32_t sum = 0;                                   // of the bytes from there on
  int& n = stamp->tail_count;
  n = 0;
  auto add_new = [&](const uint8_t* bytes, uint32_t size) {
    stamp->tail[n++] = Span{bytes, size};
    sum = AddSums(sum, pe::WordSumAt(bytes, size, at));
    at += size;
  };
  auto add_kept = [&](const KeptRange& range) {
    stamp->tail[n++] = Span{image + range.start, range.size};
    sum = AddSums(sum, MovedSum(range.sum, range.start, at));
    at += range.size;
  };
  uint8_t* next = buffer;
  if (rewrite) {
    const uint32_t certificate_size = certificate ? TagCertificateSize((uint32_t)length) : 0;
    uint64_t lengths[kSignaturePathDepth];
    PathLengths(site, certificate_size, lengths);
    if (lengths[0] > 0xFFFFFFFFu) return false;
    for (int i = 0; i < kSignaturePathDepth; ++i) {
      add_new(stamp->headers[i], WriteDerHeader(stamp->headers[i], kSignaturePath[i], (uint32_t)lengths[i]));
      add_kept(site.kept[i]);
    }
    add_kept(site.kept[kSignaturePathDepth]);  // the set after an old tag certificate
    if (certificate) {
      WriteTagCertificate(next, tag, (uint32_t)length);
      add_new(next, certificate_size);
      next += certificate_size;
    }
    add_kept(site.kept[kSignaturePathDepth + 1]);  // CRLs and signer infos
  } else {
    add_kept(site.blob);
  }
  // Zeros to an 8-byte boundary from T; in the padding form the record and
  // zeros again: certificate entries end on such boundaries.
  uint32_t end = (uint32_t)((8 - (at - site.table) % 8) % 8);
  for (uint32_t i = 0; i < end; ++i) next[i] = 0;
  if (record) {
    const uint32_t start = end;
    WriteTagRecord(next + start, tag, length);
    end += (uint32_t)(kRecordHeaderSize + length);
    while ((end - start) % 8 != 0) next[end++] = 0;
  }
  add_new(next, end);
  if (at > 0xFFFFFFFFu) return false;

  const uint32_t table_size = (uint32_t)(at - site.table);
  sum = AddSums(AddSums(site.prefix_sum, sum), SizeFieldsSum(table_size, site.size_field, site.table));
  stamp->kept = site.table + (uint32_t)kCertificateHeaderSize;
  stamp->field_offset[0] = site.checksum_field;
  stamp->field_offset[1] = site.size_field;
  stamp->field_offset[2] = site.table;
  WriteLe32(stamp->field_value[0], site.checksum_zero ? 0 : pe::FinishChecksum(sum, at));
  WriteLe32(stamp->field_value[1], table_size);
  WriteLe32(stamp->field_value[2], table_size);
  stamp->size = at;
  return true;
}

int StampPieces(const uint8_t* image, const TagStamp& stamp, Span pieces[kMaxStampPieces]) {
  uint32_t at = 0;
  int n = 0;
  for (int i = 0; i < kStampedFields; ++i) {
    pieces[n++] = Span{image + at, stamp.field_offset[i] - at};
    pieces[n++] = Span{stamp.field_value[i], 4};
    at = stamp.field_offset[i] + 4;
  }
  pieces[n++] = Span{image + at, stamp.kept - at};
  for (int i = 0; i < stamp.tail_count; ++i) pieces[n++] = stamp.tail[i];
  return n;
}

}  // namespace tag
