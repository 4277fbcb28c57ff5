// The one wording of why a file cannot carry a tag and why a tag is refused,
// for the tag command's errors and the server's 409 and 400 bodies alike.
#pragma once

#include <string>

#include "tag/installer_tag_format.h"
#include "tag/tag_stamp.h"

namespace stubtool {

// One line naming `what` (the file) and why it cannot carry a tag; `site` is
// what FindTagSite filled in (its blob length is quoted), `form` the form
// refused, for refusals of one form.
std::string SiteRefusalText(const std::string& what, tag::SiteRefusal refusal, const tag::TagSite& site,
                            tag::TagForm form);

// The form's name, as the options take it: "certificate" or "padding".
const char* FormName(tag::TagForm form);

// The form `name` names (FormName); false for any other text.
bool ParseForm(const std::string& name, tag::TagForm* form);

// Why the stub would refuse or cut short a tag; empty for kNone.
std::string TagRefusalText(tag::TagRefusal refusal);

}  // namespace stubtool
