/*
 * Implements the tag reading rule over the bytes of a PE32 image. LocateCertificateTable feeds
 * FindSignatureEntry, which bounds the first certificate entry and its ContentInfo; the
 * certificate form (FindCertificateTag) and then the padding form (FindTagRecordIn) are searched
 * only inside that entry. ReadTag tries the two in that order, cuts the stored bytes at their
 * first zero and gives one verdict. WriteTagRecord lays out the record that ParseTagRecord
 * accepts.
 */
#include "tag/installer_tag_format.h"

#include "tag/tag_certificate_format.h"

namespace tag {

bool LocateCertificateTable(const uint8_t* image, size_t size, CertificateTable* table) {
  if (!pe::FindHeaders(image, size, &table->headers)) return false;
  table->directory = pe::DirectoryField(table->headers, pe::kSecurityDirectory);
  table->offset = ReadLe32(image + table->directory);
  table->size = ReadLe32(image + table->directory + 4);
  return true;
}

const uint8_t* FindCertificateTable(const uint8_t* image, size_t size) {
  CertificateTable table;
  if (!LocateCertificateTable(image, size, &table) || table.offset == 0) return nullptr;
  // Twelve bytes must fit: the 8-byte WIN_CERTIFICATE header and the 4-byte 30 82 LL LL prefix.
  if (!pe::Inside(table.offset, kCertificateHeaderSize + kBlobPrefixSize, size)) return nullptr;
  return image + table.offset;
}

uint32_t SignatureLength(const uint8_t* blob) { return pe::ReadBe16(blob + 2); }

uint32_t TagOffsetFromSignature(const uint8_t* blob) {
  // A DER SEQUENCE with a two-byte length; other forms carry no tag.
  if (blob[0] != 0x30 || blob[1] != 0x82) return 0;
  // The blob ends at T + 12 + L; for L = 256 that is 268 and P = 274 & ~7 = 272, the next
  // boundary, while for L = 5 it ends at 17 but P = 16.
  return (SignatureLength(blob) + 18) & 0x0FFFFFF8u;
}

bool HasRecordMagic(const uint8_t* record) { return IsMagic(record, kRecordMagic); }

bool ParseTagRecord(const uint8_t* record, size_t size, const uint8_t** tag, uint32_t* length) {
  if (size < kRecordHeaderSize || !HasRecordMagic(record)) return false;
  const uint32_t n = pe::ReadBe16(record + kRecordLengthOffset);
  // The subtraction cannot wrap because size is at least the 6-byte header here, and the n tag
  // bytes must fit after that header.
  if (n > size - kRecordHeaderSize) return false;
  *tag = record + kRecordHeaderSize;
  *length = n;
  return true;
}

void WriteTagRecord(uint8_t* record, const uint8_t* tag, size_t length) {
  for (size_t i = 0; i < sizeof(kRecordMagic); ++i) record[i] = kRecordMagic[i];
  pe::WriteBe16(record + kRecordLengthOffset, (uint16_t)length);
  for (size_t i = 0; i < length; ++i) record[kRecordHeaderSize + i] = tag[i];
}

bool FindSignatureEntry(const uint8_t* image, size_t size, SignatureEntry* entry) {
  CertificateTable table;
  if (!LocateCertificateTable(image, size, &table) || table.offset == 0 ||
      !pe::Inside(table.offset, kCertificateHeaderSize, size))
    return false;
  uint32_t length = ReadLe32(image + table.offset);
  if (length > table.size) length = table.size;
  if (length < kCertificateHeaderSize || !pe::Inside(table.offset, length, size)) return false;
  entry->table = image + table.offset;
  entry->blob = entry->table + kCertificateHeaderSize;
  entry->end = entry->table + length;
  // The ContentInfo first, not the first SEQUENCE after something else.
  const uint8_t* content = entry->blob;
  // Only the local copy content is passed to FindDerElement, so entry->blob stays on the SEQUENCE;
  // a null result means the SEQUENCE has no definite length ending inside the entry.
  if (entry->blob == entry->end || *entry->blob != kDerSequence) return false;
  entry->blob_end = FindDerElement(&content, entry->end, kDerSequence);
  return entry->blob_end != nullptr;
}

bool FindTagRecordIn(const SignatureEntry& entry, const uint8_t** tag, uint32_t* length) {
  if (entry.blob_end - entry.blob < (ptrdiff_t)kBlobPrefixSize) return false;
  const uint32_t offset = TagOffsetFromSignature(entry.blob);
  // After the blob (not on its last byte, L % 8 == 5) and inside the entry.
  if (offset < (size_t)(entry.blob_end - entry.table) || offset > (size_t)(entry.end - entry.table)) return false;
  const uint8_t* record = entry.table + offset;
  for (const uint8_t* p = entry.blob_end; p < record; ++p)
    if (*p != 0) return false;
  // Passing only the bytes left before the entry's end makes a record that runs past the entry
  // fail ParseTagRecord.
  return ParseTagRecord(record, (size_t)(entry.end - record), tag, length);
}

bool FindTagInSignature(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length) {
  SignatureEntry entry;
  return FindSignatureEntry(image, size, &entry) && FindCertificateTag(entry.blob, entry.blob_end, tag, length);
}

bool FindTagRecord(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length) {
  SignatureEntry entry;
  return FindSignatureEntry(image, size, &entry) && FindTagRecordIn(entry, tag, length);
}

TagRefusal CheckTagText(const uint8_t* tag, size_t length) {
  if (length == 0) return TagRefusal::kEmpty;
  if (length > kMaxTagLength) return TagRefusal::kTooLong;
  // The first offending byte decides: for the bytes a, blank, double quote, the blank at index 1
  // gives kBlank before the quote is reached.
  for (size_t i = 0; i < length; ++i) {
    if (tag[i] == ' ') return TagRefusal::kBlank;
    if (tag[i] == '"') return TagRefusal::kDoubleQuote;
    if (tag[i] == 0) return TagRefusal::kZeroByte;
  }
  return TagRefusal::kNone;
}

TagRead ReadTag(const uint8_t* image, size_t size, StoredTag* found) {
  SignatureEntry entry;
  if (!FindSignatureEntry(image, size, &entry)) return TagRead::kNone;
  found->form = TagForm::kCertificate;
  // The padding form is tried only when no certificate-form tag is found; a refused certificate
  // tag is not replaced by a record.
  if (!FindCertificateTag(entry.blob, entry.blob_end, &found->bytes, &found->record_length)) {
    found->form = TagForm::kPadding;
    if (!FindTagRecordIn(entry, &found->bytes, &found->record_length)) return TagRead::kNone;
  }
  uint32_t length = 0;
  while (length < found->record_length && found->bytes[length] != 0) ++length;
  found->length = length;
  // The stored length is checked as well: 65535 stored bytes with a zero at index 10 give kTooLong
  // although the text is only 10 bytes.
  found->refusal = found->record_length > kMaxTagLength ? TagRefusal::kTooLong : CheckTagText(found->bytes, length);
  if (found->refusal == TagRefusal::kEmpty) found->refusal = TagRefusal::kNone;  // an empty tag is passed on empty
  return found->refusal == TagRefusal::kNone ? TagRead::kUsable : TagRead::kRefused;
}

}  // namespace tag
