// The walk through a signature blob to the tag certificate, on arbitrary
// blob bytes, and the one rule on files that carry the blob: the input is a
// DER blob, optionally followed by a layout byte and bytes that go after
// the blob inside the certificate table (a record, padding, junk), so that
// the table and the entry's dwLength may reach past the blob or stop short
// of what follows. What the readers find lies inside the entry; the stamp
// plan sees a tag exactly where the readers read one; `show`'s reason and
// the readers agree; and where the plan accepts the file, it keeps the
// stamp's properties in both forms (stamp_properties.h).
#include <cstdint>
#include <vector>

#include "tag/installer_tag_format.h"
#include "stamp_properties.h"
#include "tag/tag_absence.h"
#include "tag/tag_certificate.h"
#include "tag/tag_certificate_format.h"

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { WriteLe32(b.data() + at, v); }

// A PE32 header with a certificate table at 0x200 whose one entry holds
// `blob`, then `after`, then zeros to an 8-byte boundary, and a right
// checksum. `layout` sets the sizes: 0 the entry's, 1 dwLength and 2 the
// table's size stop at the blob (padded to 8), 3 both do while the rest
// stays in the file.
std::vector<uint8_t> ImageWith(const uint8_t* blob, size_t size, const uint8_t* after, size_t after_size,
                               uint8_t layout) {
  const uint32_t nt = 0x40, table = 0x200;
  std::vector<uint8_t> b(table, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, nt);
  b[nt] = 'P';
  b[nt + 1] = 'E';
  b[nt + 4] = 0x4C;
  b[nt + 5] = 0x01;
  b[nt + 20] = 224;  // SizeOfOptionalHeader
  b[nt + 24] = 0x0B;
  b[nt + 25] = 0x01;  // PE32
  const uint32_t blob_entry = (uint32_t)((8 + size + 7) & ~(size_t)7);
  const uint32_t entry = (uint32_t)((8 + size + after_size + 7) & ~(size_t)7);
  Put32(b, nt + 152, table);
  Put32(b, nt + 156, layout == 2 || layout == 3 ? blob_entry : entry);
  b.resize(table + entry, 0);
  Put32(b, table, layout == 1 || layout == 3 ? blob_entry : entry);
  b[table + 5] = 0x02;  // revision 0x200
  b[table + 6] = 0x02;  // PKCS#7
  std::copy(blob, blob + size, b.begin() + table + 8);
  std::copy(after, after + after_size, b.begin() + table + 8 + size);
  pe::RunningChecksum sum(nt + 24 + 64);
  sum.Add(b.data(), b.size());
  Put32(b, nt + 24 + 64, sum.Finish());
  return b;
}

// True when [p, p + n) lies inside [begin, end).
bool Within(const uint8_t* p, size_t n, const uint8_t* begin, const uint8_t* end) {
  return p >= begin && p <= end && n <= (size_t)(end - p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  const uint8_t* begin = blob.data();
  const uint8_t* end = begin + blob.size();
  tag::SignatureWalk walk;
  if (tag::WalkSignature(begin, end, &walk) && walk.tag_certificates != 0) {
    if (!Within(walk.tag_certificate, walk.tag_certificate_end - walk.tag_certificate, begin, end) ||
        walk.tag_certificate >= walk.tag_certificate_end ||
        !Within(walk.tag, walk.tag_length, walk.tag_certificate, walk.tag_certificate_end))
      __builtin_trap();
  }

  // The blob is the input's first DER element; what follows, the layout.
  size_t blob_size = size;
  tag::DerHeader header;
  if (tag::ReadDerHeader(data, size, &header) && header.length <= size - header.size)
    blob_size = header.size + header.length;
  const uint8_t layout = blob_size < size ? data[blob_size] & 3 : 0;
  const size_t after = blob_size < size ? blob_size + 1 : size;
  const std::vector<uint8_t> image = ImageWith(data, blob_size, data + after, size - after, layout);

  tag::StoredTag found;
  const tag::TagRead read = tag::ReadTag(image.data(), image.size(), &found);
  tag::SignatureEntry entry;
  const bool has_entry = tag::FindSignatureEntry(image.data(), image.size(), &entry);
  if (read != tag::TagRead::kNone) {
    // Inside the entry; a record after the blob.
    if (!has_entry || !Within(found.bytes, found.record_length, entry.blob, entry.end)) __builtin_trap();
    if (found.form == tag::TagForm::kPadding && found.bytes < entry.blob_end) __builtin_trap();
    if (found.form == tag::TagForm::kCertificate && found.bytes + found.record_length > entry.blob_end)
      __builtin_trap();
  }
  if ((tag::WhyNoTag(image.data(), image.size()) == tag::TagAbsence::kRead) != (read != tag::TagRead::kNone))
    __builtin_trap();
  // The stamp plan sees a tag where the readers read one, in the same form.
  tag::TagSite site;
  if (tag::FindTagSite(image.data(), image.size(), &site) == tag::SiteRefusal::kNone &&
      (site.has_tag != (read != tag::TagRead::kNone) || (site.has_tag && site.tag_form != found.form)))
    __builtin_trap();
  fuzz::CheckStampProperties(image);
  return 0;
}
