// The certificate-table locator and the stamp plan on arbitrary file bytes:
// every file the plan accepts, stamped and read back, gives the tag stamped
// and a site that finds the tag again, and keeps a right checksum right.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tag/installer_tag_format.h"
#include "pe/pe_format.h"
#include "tag/tag_stamp.h"

namespace {

const char kTag[] = "brand=FUZZ&lang=en";

std::vector<uint8_t> Join(const uint8_t* image, const tag::TagStamp& stamp) {
  tag::StampPiece pieces[tag::kStampPieces];
  tag::StampPieces(image, stamp, pieces);
  std::vector<uint8_t> out;
  for (const tag::StampPiece& p : pieces) out.insert(out.end(), p.bytes, p.bytes + p.size);
  if (out.size() != stamp.size) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  tag::CertificateTable table;
  const bool located = tag::LocateCertificateTable(exact.data(), exact.size(), &table);
  const uint8_t* entry = tag::FindCertificateTable(exact.data(), exact.size());
  if (entry != nullptr && (!located || entry != exact.data() + table.offset)) __builtin_trap();

  tag::TagSite site;
  if (tag::FindTagSite(exact.data(), exact.size(), &site) != tag::SiteRefusal::kNone) return 0;
  if (!located || site.table != table.offset) __builtin_trap();
  const size_t length = std::strlen(kTag);
  std::vector<uint8_t> tail(tag::TagTailSize(site, length));
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(site, reinterpret_cast<const uint8_t*>(kTag), length, tail.data(), &stamp)) return 0;
  std::vector<uint8_t> stamped = Join(exact.data(), stamp);

  tag::StoredTag found;
  if (tag::ReadTag(stamped.data(), stamped.size(), &found) != tag::TagRead::kUsable ||
      std::string(reinterpret_cast<const char*>(found.bytes), found.length) != kTag)
    __builtin_trap();
  // The plan trusts a stored checksum that can be right, so only a file
  // whose checksum is right must come out with a right one.
  pe::RunningChecksum before(site.checksum_field), after(site.checksum_field);
  before.Add(exact.data(), exact.size());
  after.Add(stamped.data(), stamped.size());
  if (before.Finish() == ReadLe32(exact.data() + site.checksum_field) &&
      after.Finish() != ReadLe32(stamped.data() + site.checksum_field))
    __builtin_trap();
  tag::TagSite again;
  if (tag::FindTagSite(stamped.data(), stamped.size(), &again) != tag::SiteRefusal::kNone || !again.has_tag)
    __builtin_trap();
  return 0;
}
