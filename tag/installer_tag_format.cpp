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
  if (!pe::Inside(table.offset, kCertificateHeaderSize + kBlobPrefixSize, size)) return nullptr;
  return image + table.offset;
}

uint32_t SignatureLength(const uint8_t* blob) { return pe::ReadBe16(blob + 2); }

uint32_t TagOffsetFromSignature(const uint8_t* blob) {
  // A DER SEQUENCE with a two-byte length; other forms carry no tag.
  if (blob[0] != 0x30 || blob[1] != 0x82) return 0;
  return (SignatureLength(blob) + 18) & 0x0FFFFFF8u;
}

bool HasRecordMagic(const uint8_t* record) {
  for (size_t i = 0; i < sizeof(kRecordMagic); ++i)
    if (record[i] != kRecordMagic[i]) return false;
  return true;
}

bool ParseTagRecord(const uint8_t* record, size_t size, const uint8_t** tag, uint32_t* length) {
  if (size < kRecordHeaderSize || !HasRecordMagic(record)) return false;
  const uint32_t n = pe::ReadBe16(record + kRecordLengthOffset);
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

namespace {

bool FindTagInSignatureAt(const uint8_t* table, const uint8_t* image, size_t size, const uint8_t** tag,
                          uint32_t* length) {
  return FindCertificateTag(table + kCertificateHeaderSize, image + size, tag, length);
}

bool FindTagRecordAt(const uint8_t* table, const uint8_t* image, size_t size, const uint8_t** tag,
                     uint32_t* length) {
  const uint32_t offset = TagOffsetFromSignature(table + kCertificateHeaderSize);
  if (offset == 0) return false;
  const uint64_t record = (uint64_t)(table - image) + offset;
  if (record > size) return false;
  return ParseTagRecord(image + record, size - (size_t)record, tag, length);
}

}  // namespace

bool FindTagInSignature(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length) {
  const uint8_t* table = FindCertificateTable(image, size);
  return table != nullptr && FindTagInSignatureAt(table, image, size, tag, length);
}

bool FindTagRecord(const uint8_t* image, size_t size, const uint8_t** tag, uint32_t* length) {
  const uint8_t* table = FindCertificateTable(image, size);
  return table != nullptr && FindTagRecordAt(table, image, size, tag, length);
}

TagRefusal CheckTagText(const uint8_t* tag, size_t length) {
  if (length == 0) return TagRefusal::kEmpty;
  if (length > kMaxTagLength) return TagRefusal::kTooLong;
  for (size_t i = 0; i < length; ++i) {
    if (tag[i] == ' ') return TagRefusal::kBlank;
    if (tag[i] == '"') return TagRefusal::kDoubleQuote;
    if (tag[i] == 0) return TagRefusal::kZeroByte;
  }
  return TagRefusal::kNone;
}

TagRead ReadTag(const uint8_t* image, size_t size, StoredTag* found) {
  const uint8_t* table = FindCertificateTable(image, size);
  if (table == nullptr) return TagRead::kNone;
  found->form = TagForm::kCertificate;
  if (!FindTagInSignatureAt(table, image, size, &found->bytes, &found->record_length)) {
    found->form = TagForm::kPadding;
    if (!FindTagRecordAt(table, image, size, &found->bytes, &found->record_length)) return TagRead::kNone;
  }
  uint32_t length = 0;
  while (length < found->record_length && found->bytes[length] != 0) ++length;
  found->length = length;
  found->refusal = found->record_length > kMaxTagLength ? TagRefusal::kTooLong : CheckTagText(found->bytes, length);
  if (found->refusal == TagRefusal::kEmpty) found->refusal = TagRefusal::kNone;  // an empty tag is passed on empty
  return found->refusal == TagRefusal::kNone ? TagRead::kUsable : TagRead::kRefused;
}

}  // namespace tag
