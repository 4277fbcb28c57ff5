// What every stamp must keep, checked on any file the stamp plan accepts:
// a tag of either form reads back as stamped, in its form; the stamped file
// takes another stamp and a clearing; clearing gives back the signed bytes;
// a checksum of 0 stays 0 and any other comes out right. Traps on the first
// broken property.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tag/installer_tag_format.h"
#include "pe/pe_format.h"
#include "tag/tag_stamp.h"

namespace fuzz {

// `image` stamped with `text` in `form` (empty: cleared); empty when refused.
inline std::vector<uint8_t> Stamp(const std::vector<uint8_t>& image, const std::string& text, tag::TagForm form) {
  tag::TagSite site;
  if (tag::FindTagSite(image.data(), image.size(), &site) != tag::SiteRefusal::kNone) return {};
  std::vector<uint8_t> buffer(tag::TagTailCapacity(form, text.size()));
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(image.data(), site, form, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         buffer.data(), &stamp))
    return {};
  tag::Span pieces[tag::kMaxStampPieces];
  const int count = tag::StampPieces(image.data(), stamp, pieces);
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), pieces[i].bytes, pieces[i].bytes + pieces[i].size);
  if (out.size() != stamp.size) __builtin_trap();
  return out;
}

inline bool ChecksumRight(const std::vector<uint8_t>& image, uint32_t field) {
  pe::RunningChecksum sum(field);
  sum.Add(image.data(), image.size());
  return sum.Finish() == ReadLe32(image.data() + field);
}

inline void CheckStampProperties(const std::vector<uint8_t>& image) {
  static const std::string kTag = "brand=FUZZ&lang=en";
  tag::TagSite site;
  if (tag::FindTagSite(image.data(), image.size(), &site) != tag::SiteRefusal::kNone) return;
  const std::vector<uint8_t> cleared = Stamp(image, "", tag::TagForm::kCertificate);
  if (cleared.empty()) __builtin_trap();
  // A checksum of 0 stays 0; any other comes out right, whatever was stored.
  const bool zero = ReadLe32(image.data() + site.checksum_field) == 0;
  auto checksum_kept = [&](const std::vector<uint8_t>& stamped) {
    return zero ? ReadLe32(stamped.data() + site.checksum_field) == 0 : ChecksumRight(stamped, site.checksum_field);
  };
  if (!checksum_kept(cleared)) __builtin_trap();
  if (!site.has_tag && (zero || ChecksumRight(image, site.checksum_field)) && cleared != image) __builtin_trap();
  for (tag::TagForm form : {tag::TagForm::kCertificate, tag::TagForm::kPadding}) {
    const std::vector<uint8_t> stamped = Stamp(image, kTag, form);
    if (stamped.empty() != (tag::StampRefusal(site, form) != tag::SiteRefusal::kNone)) __builtin_trap();
    if (stamped.empty()) continue;
    tag::StoredTag found;
    if (tag::ReadTag(stamped.data(), stamped.size(), &found) != tag::TagRead::kUsable || found.form != form ||
        std::string(reinterpret_cast<const char*>(found.bytes), found.length) != kTag)
      __builtin_trap();
    if (!checksum_kept(stamped)) __builtin_trap();
    // Cleared, it is the signed file again; stamped again, the same file.
    if (Stamp(stamped, "", form) != cleared) __builtin_trap();
    if (Stamp(Stamp(stamped, "x", form), kTag, form) != stamped) __builtin_trap();
  }
}

}  // namespace fuzz
