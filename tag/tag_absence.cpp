/*
 * Explains why ReadTag found no tag by walking its checks again and returning the first one that
 * fails; kRead means ReadTag did find one. The checks on tag certificates, records and the OID run
 * only once the entry itself is sound.
 */
#include "tag/tag_absence.h"

#include "tag/installer_tag_format.h"
#include "tag/tag_certificate.h"

namespace tag {

TagAbsence WhyNoTag(const uint8_t* image, size_t size) {
  StoredTag found;
  if (ReadTag(image, size, &found) != TagRead::kNone) return TagAbsence::kRead;
  CertificateTable table;
  if (!LocateCertificateTable(image, size, &table) || table.offset == 0) return TagAbsence::kUnsigned;
  SignatureEntry entry;
  if (!FindSignatureEntry(image, size, &entry)) {
    // These repeat FindSignatureEntry's bounds, except that an entry of exactly 8 bytes also
    // counts here as having no room for a blob.
    if (!pe::Inside(table.offset, kCertificateHeaderSize, size)) return TagAbsence::kEntryOutsideFile;
    uint32_t length = ReadLe32(image + table.offset);
    if (length > table.size) length = table.size;
    if (length <= kCertificateHeaderSize || !pe::Inside(table.offset, length, size))
      return TagAbsence::kEntryOutsideFile;
    const uint32_t blob = table.offset + (uint32_t)kCertificateHeaderSize;
    DerHeader header;
    // The DER header is read against the rest of the file rather than the entry, so a SEQUENCE
    // header that reads but overruns the entry gives kBlobPastEntry.
    if (!ReadDerHeader(image + blob, size - blob, &header) || header.tag != kDerSequence)
      return TagAbsence::kNotContentInfo;
    return TagAbsence::kBlobPastEntry;
  }
  SignatureWalk walk;
  if (WalkSignature(entry.blob, entry.blob_end, &walk) && walk.tag_certificates > 1)
    return TagAbsence::kSeveralTagCertificates;

  // A record where the padding form puts one, that the rule does not read.
  const size_t table_end = (size_t)(entry.table - image);
  if (entry.blob_end - entry.blob >= (ptrdiff_t)kBlobPrefixSize) {
    const uint32_t offset = TagOffsetFromSignature(entry.blob);
    if (offset != 0 && pe::Inside(table_end + offset, sizeof(kRecordMagic), size) &&
        HasRecordMagic(entry.table + offset)) {
      const uint8_t* record = entry.table + offset;
      // Checked in order: on the blob, beyond the entry, a nonzero gap; a record passing all three
      // must then run past the entry's end.
      if (record < entry.blob_end) return TagAbsence::kRecordOnBlob;
      if (record + sizeof(kRecordMagic) > entry.end) return TagAbsence::kRecordAfterEntry;
      for (const uint8_t* p = entry.blob_end; p < record; ++p)
        if (*p != 0) return TagAbsence::kBytesBeforeRecord;
      return TagAbsence::kRecordPastEntry;
    }
  }
  if (CarriesTagOid(entry.blob, entry.blob_end)) return TagAbsence::kTagOidOutside;
  return TagAbsence::kNone;
}

}  // namespace tag
