// The one wording of why a file cannot carry a tag and why a tag is refused,
// for the tag command's errors and the server's 409 and 400 bodies alike.
#pragma once

#include <string>

#include "tag/installer_tag_format.h"
#include "tag/tag_stamp.h"

namespace stubtool {

// One line naming `what` (the file) and why it cannot carry a tag; `site` is
// what FindTagSite filled in (its blob length is quoted).
std::string SiteRefusalText(const std::string& what, tag::SiteRefusal refusal, const tag::TagSite& site);

// Why the stub would refuse or cut short a tag; empty for kNone.
std::string TagRefusalText(tag::TagRefusal refusal);

}  // namespace stubtool
