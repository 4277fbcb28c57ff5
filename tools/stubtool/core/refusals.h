// The one wording of every refusal stubtool reports for what the byte-level
// layers refuse: an image's headers and layout, a payload file's name, a
// file that cannot carry a tag and a tag; for the commands' errors and the
// server's 409 and 400 bodies alike. Limits are quoted from the constants.
#pragma once

#include <string>
#include <vector>

#include "payload/payload_name.h"
#include "pe/pe_format.h"
#include "tag/installer_tag_format.h"
#include "tag/tag_absence.h"
#include "tag/tag_stamp.h"

namespace stubtool {

// Why an image's headers are refused ("no MZ and PE32 headers"); empty for kNone.
std::string ImageRefusalText(pe::ImageRefusal refusal);

// Why an image's layout cannot be rewritten ("its FileAlignment is ..."); empty for kNone.
std::string LayoutRefusalText(pe::LayoutRefusal refusal);

// A product without the programs the stub runs: names the missing ones
// (MissingPrograms) and both programs' roles.
std::string MissingProgramsText(const std::vector<std::string>& missing);

// An image that pack would grow past what a PE32 image can be.
std::string ImageTooLargeText();

// Why a name cannot name a payload file ("the file name is ..."); empty for kNone.
std::string NameRefusalText(payload::NameRefusal refusal);

// One line naming `what` (the file) and why it cannot carry a tag; `site` is
// what FindTagSite filled in (its blob length is quoted), `form` the form
// refused, for refusals of one form.
std::string SiteRefusalText(const std::string& what, tag::SiteRefusal refusal, const tag::TagSite& site,
                            tag::TagForm form);

// The form's name, as the options take it: "certificate" or "padding".
const char* FormName(tag::TagForm form);

// The form `name` names (FormName); false for any other text.
bool ParseForm(const std::string& name, tag::TagForm* form);

// `what` (the file) stamped with the tag asked for would not fit the 32-bit
// file offsets of its certificate table.
std::string StampTooLargeText(const std::string& what);

// Why the readers find no tag in a file (stubtool show); empty for kRead
// and kNone, where there is nothing to explain.
std::string TagAbsenceText(tag::TagAbsence absence);

// Why the stub would refuse or cut short a tag; empty for kNone.
std::string TagRefusalText(tag::TagRefusal refusal);

}  // namespace stubtool
