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

tag::TagForm Other(tag::TagForm form) {
  return form == tag::TagForm::kCertificate ? tag::TagForm::kPadding : tag::TagForm::kCertificate;
}

// Where a tag goes in `in`, or an Error saying why it cannot carry one; with
// `form`, why it cannot carry a tag in that form, and whether the other fits.
tag::TagSite FindSite(const MappedInput& in, const tag::TagForm* form) {
  tag::TagSite site;
  tag::SiteRefusal refusal = tag::FindTagSite(in.data(), in.size(), &site);
  if (refusal != tag::SiteRefusal::kNone)
    throw Error(SiteRefusalText(in.what(), refusal, site, tag::TagForm::kCertificate));
  if (form != nullptr && (refusal = tag::StampRefusal(site, *form)) != tag::SiteRefusal::kNone) {
    std::string why = SiteRefusalText(in.what(), refusal, site, *form);
    if (tag::StampRefusal(site, Other(*form)) == tag::SiteRefusal::kNone)
      why += std::string(" (--form ") + FormName(Other(*form)) + " can tag it)";
    throw Error(why);
  }
  return site;
}

// Writes `in` stamped with `text` (empty: cleared) to `output`: the bytes up
// to the signature are copied by the kernel and three fields patched, so the
// bytes in between are never read; the signature's pieces follow.
void Rewrite(const MappedInput& in, const tag::TagSite& site, const std::string& text, tag::TagForm form,
             const fs::path& output) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> buffer(tag::TagTailCapacity(form, text.size()));
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(in.data(), site, form, bytes, text.size(), buffer.data(), &stamp))
    throw Error(StampTooLargeText(in.what()));
  OutputFile out(output, in.mode());
  out.CopyRange(in.fd(), in.data(), stamp.kept);
  for (int i = 0; i < stamp.tail_count; ++i) out.Write(stamp.tail[i].bytes, stamp.tail[i].size);
  for (int i = 0; i < tag::kStampedFields; ++i) out.Patch32(stamp.field_offset[i], ReadLe32(stamp.field_value[i]));
  out.Commit();
}

}  // namespace

std::string CheckTag(const std::string& tag) {
  tag::TagRefusal refusal = tag::CheckTagText(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
  std::string why = TagRefusalText(refusal);
  if (refusal == tag::TagRefusal::kEmpty) why += ": use --clear to remove a tag";
  return why;
}

std::optional<FoundTag> GetTag(const fs::path& file, std::string* why) {
  MappedInput in(file);
  tag::StoredTag found;
  const tag::TagRead read = tag::ReadTag(in.data(), in.size(), &found);
  if (read != tag::TagRead::kUsable) {
    if (why != nullptr)
      *why = read == tag::TagRead::kRefused ? TagRefusalText(found.refusal)
                                           : TagAbsenceText(tag::WhyNoTag(in.data(), in.size()));
    return std::nullopt;
  }
  return FoundTag{std::string(reinterpret_cast<const char*>(found.bytes), found.length), found.form};
}

void SetTag(const fs::path& file, const std::string& tag, tag::TagForm form, const fs::path& output) {
  std::string why = CheckTag(tag);
  if (!why.empty()) throw Error(why);
  MappedInput in(file);
  Rewrite(in, FindSite(in, &form), tag, form, output);
}

bool ClearTag(const fs::path& file, const fs::path& output) {
  MappedInput in(file);
  tag::TagSite site = FindSite(in, nullptr);
  if (!site.has_tag && output == file) return false;
  Rewrite(in, site, "", tag::TagForm::kCertificate, output);
  return site.has_tag;
}

}  // namespace stubtool
