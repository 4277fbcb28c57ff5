#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tag/installer_tag_format.h"
#include "core/refusals.h"  // TagRefusalText, for the tag command and show

namespace stubtool {

// A tag as the stub reads it, and the form it was found in.
struct FoundTag {
  std::string text;
  tag::TagForm form;
};

// The tag of `file` exactly as the stub reads it, or nothing; then `why`
// (when given) says why none is read, or stays empty when there is none.
std::optional<FoundTag> GetTag(const std::filesystem::path& file, std::string* why = nullptr);

// Writes `file` with `tag` stamped in `form` (replacing any tag, of either
// form) to `output`, which may be `file` itself. The headers and the
// certificate table are read, and the whole file once for its checksum
// unless that is 0; the rest is copied by the kernel.
void SetTag(const std::filesystem::path& file, const std::string& tag, tag::TagForm form,
            const std::filesystem::path& output);

// Writes `file` without its tag, of either form: the signed file as it was.
// False when it had none (nothing is written when `output` is `file`).
bool ClearTag(const std::filesystem::path& file, const std::filesystem::path& output);

// Why the stub would refuse or cut short `tag`, or empty when it would not.
std::string CheckTag(const std::string& tag);

}  // namespace stubtool
