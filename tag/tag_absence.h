// Why a file's tag is not read, for the host tools to say (stubtool show):
// the readers' rule (installer_tag_format.h) walked again, naming the step
// that stopped it. Byte-level, for the host only: the stub never says why.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tag {

enum class TagAbsence {
  kRead,                    // ReadTag finds a tag, usable or not
  kNone,                    // a signed file with no tag: nothing to explain
  kUnsigned,                // not a PE32 image, or no certificate table
  kEntryOutsideFile,        // T + min(dwLength, table size) runs past the file, or the entry has no room for a blob
  kNotContentInfo,          // the entry does not open with a DER SEQUENCE of definite length
  kBlobPastEntry,           // that SEQUENCE runs past T + min(dwLength, table size)
  kSeveralTagCertificates,  // more than one tag certificate
  kTagOidOutside,           // our OID in a certificate (or anywhere) that is not a tag certificate
  kRecordOnBlob,            // a record at the padding place falls on the blob's last byte (L = 8n + 5)
  kRecordAfterEntry,        // a record lies after the entry's end (dwLength or the table's size)
  kRecordPastEntry,         // a record starts inside the entry and runs past its end
  kBytesBeforeRecord,       // bytes other than zero between the blob and a record
};

TagAbsence WhyNoTag(const uint8_t* image, size_t size);

}  // namespace tag
