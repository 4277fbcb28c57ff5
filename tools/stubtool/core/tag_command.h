#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tag/installer_tag_format.h"
#include "core/refusals.h"  // TagRefusalText, for the tag command and show

namespace stubtool {

// The tag of `file` exactly as the stub reads it, or nothing.
std::optional<std::string> GetTag(const std::filesystem::path& file);

// Writes `file` with `tag` stamped behind its signature (replacing any tag)
// to `output`, which may be `file` itself. Only the headers and the tail are
// read; the rest is copied by the kernel.
void SetTag(const std::filesystem::path& file, const std::string& tag, const std::filesystem::path& output);

// Writes `file` without its tag, the certificate table's sizes restored.
// False when it had none (nothing is written when `output` is `file`).
bool ClearTag(const std::filesystem::path& file, const std::filesystem::path& output);

// Why the stub would refuse or cut short `tag`, or empty when it would not.
std::string CheckTag(const std::string& tag);

}  // namespace stubtool
