// The walk through a signature blob to the tag certificate, on arbitrary
// blob bytes: what it finds lies inside the blob, the tag inside its
// certificate; the readers of a file that carries the blob find the same
// tag; and where the stamp plan accepts that file, it keeps the stamp's
// properties in both forms (stamp_properties.h).
#include <cstdint>
#include <vector>

#include "tag/installer_tag_format.h"
#include "stamp_properties.h"
#include "tag/tag_certificate_format.h"

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { WriteLe32(b.data() + at, v); }

// A PE32 header with a certificate table at 0x200 whose one entry holds
// `blob` and zeros to an 8-byte boundary, and a right checksum.
std::vector<uint8_t> ImageWith(const uint8_t* blob, size_t size) {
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
  const uint32_t entry = (uint32_t)((8 + size + 7) & ~(size_t)7);
  Put32(b, nt + 152, table);
  Put32(b, nt + 156, entry);
  b.resize(table + entry, 0);
  Put32(b, table, entry);
  b[table + 5] = 0x02;  // revision 0x200
  b[table + 6] = 0x02;  // PKCS#7
  std::copy(blob, blob + size, b.begin() + table + 8);
  pe::RunningChecksum sum(nt + 24 + 64);
  sum.Add(b.data(), b.size());
  Put32(b, nt + 24 + 64, sum.Finish());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  const uint8_t* begin = blob.data();
  const uint8_t* end = begin + blob.size();
  tag::SignatureWalk walk;
  if (tag::WalkSignature(begin, end, &walk) && walk.tag_extensions != 0) {
    if (walk.tag_certificate < begin || walk.tag_certificate_end > end || walk.tag_certificate >= walk.tag_certificate_end)
      __builtin_trap();
    if (walk.tag != nullptr &&
        (walk.tag < walk.tag_certificate || walk.tag_length > (size_t)(walk.tag_certificate_end - walk.tag)))
      __builtin_trap();
  }

  const std::vector<uint8_t> image = ImageWith(data, size);
  const uint8_t* in_image = nullptr;
  uint32_t length = 0;
  const bool in_signature = tag::FindTagInSignature(image.data(), image.size(), &in_image, &length);
  tag::StoredTag found;
  const tag::TagRead read = tag::ReadTag(image.data(), image.size(), &found);
  if (in_signature && (read == tag::TagRead::kNone || found.form != tag::TagForm::kCertificate ||
                       found.bytes != in_image || found.record_length != length))
    __builtin_trap();
  fuzz::CheckStampProperties(image);
  return 0;
}
