#include "core/tag_command.h"

#include <vector>

#include "core/error.h"
#include "tag/installer_tag_format.h"
#include "pe/little_endian.h"
#include "core/mapped_input.h"
#include "core/output_file.h"
#include "core/refusals.h"
#include "tag/tag_stamp.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// Where a tag goes in `in`, or an Error saying why it cannot carry one.
tag::TagSite FindSite(const MappedInput& in) {
  tag::TagSite site;
  tag::SiteRefusal refusal = tag::FindTagSite(in.data(), in.size(), &site);
  if (refusal != tag::SiteRefusal::kNone) throw Error(SiteRefusalText(in.what(), refusal, site));
  return site;
}

// Writes `in` stamped with `tag` (empty: cleared) to `output`: the kept
// bytes are copied by the kernel and the three changed fields patched, so
// the bytes in between are never read.
void Rewrite(const MappedInput& in, const tag::TagSite& site, const std::string& text, const fs::path& output) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> tail(tag::TagTailSize(site, text.size()));
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(site, bytes, text.size(), tail.data(), &stamp))
    throw Error(StampTooLargeText(in.what()));
  OutputFile out(output, in.mode());
  out.CopyRange(in.fd(), in.data(), stamp.kept);
  out.Write(stamp.tail, stamp.tail_size);
  for (int i = 0; i < 3; ++i) out.Patch32(stamp.field_offset[i], ReadLe32(stamp.field_value[i]));
  out.Commit();
}

}  // namespace

std::string CheckTag(const std::string& tag) {
  tag::TagRefusal refusal = tag::CheckTagText(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
  std::string why = TagRefusalText(refusal);
  if (refusal == tag::TagRefusal::kEmpty) why += ": use --clear to remove a tag";
  return why;
}

std::optional<std::string> GetTag(const fs::path& file) {
  MappedInput in(file);
  tag::StoredTag found;
  if (tag::ReadTag(in.data(), in.size(), &found) != tag::TagRead::kUsable) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(found.bytes), found.length);
}

void SetTag(const fs::path& file, const std::string& tag, const fs::path& output) {
  std::string why = CheckTag(tag);
  if (!why.empty()) throw Error(why);
  MappedInput in(file);
  Rewrite(in, FindSite(in), tag, output);
}

bool ClearTag(const fs::path& file, const fs::path& output) {
  MappedInput in(file);
  tag::TagSite site = FindSite(in);
  if (!site.has_tag && output == file) return false;
  Rewrite(in, site, "", output);
  return site.has_tag;
}

}  // namespace stubtool
