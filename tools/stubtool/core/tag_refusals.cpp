/*
 * Turns the tag format's refusal codes into the one-line messages users read. Each switch returns
 * one fixed wording per code, or an empty string for kNone, so a caller can test for an empty
 * result to mean "no refusal". A generic line follows each switch for a value that matches no
 * case.
 */
#include "core/tag_refusals.h"

namespace stubtool {

// `what` opens every non-empty message, so the caller decides how the file is named in it.
std::string SiteRefusalText(const std::string& what, tag::SiteRefusal refusal, const tag::TagSite& site) {
  switch (refusal) {
    case tag::SiteRefusal::kNone:
      return "";
    case tag::SiteRefusal::kNotPe32:
      return what + " is not a PE32 image";
    case tag::SiteRefusal::kUnsigned:
      return what + " is not signed (it has no certificate table): sign it first, then tag it";
    case tag::SiteRefusal::kTableNotAtEnd:
      return what + ": its certificate table is not at the end of the file";
    case tag::SiteRefusal::kNotOneEntry:
      return what + ": its certificate table does not hold exactly one entry";
    case tag::SiteRefusal::kNotDerSequence:
      return what + ": its signature does not open with 30 82 (a DER sequence with a two-byte length), "
                    "so the stub would look for no tag";
    case tag::SiteRefusal::kBlobLength8nPlus5:
      // The length is read from `site` only in this case. For example, a 1,813-byte blob (8 × 226
      // + 5) gives "its signature blob is 1813 bytes long (8n + 5)…".
      return what + ": its signature blob is " + std::to_string(site.blob_length) +
             " bytes long (8n + 5), so the stub looks for the tag on the blob's last byte and stamping it would "
             "break the signature. Sign it again with other details (another description or time stamp) to "
             "change that length";
    case tag::SiteRefusal::kEntryShorterThanBlob:
      return what + ": its certificate entry is shorter than its signature";
    case tag::SiteRefusal::kForeignData:
      return what + ": data follows its signature that is not a tag";
  }
  // Every case above returns, so this line is reached only for a value outside the listed
  // enumerators.
  return what + " cannot carry a tag";
}

std::string TagRefusalText(tag::TagRefusal refusal) {
  switch (refusal) {
    case tag::TagRefusal::kNone:
      return "";
    case tag::TagRefusal::kEmpty:
      return "the tag is empty";
    case tag::TagRefusal::kTooLong:
      return "the tag is longer than 65,534 bytes";
    case tag::TagRefusal::kBlank:
      return "the tag holds a blank, which the stub refuses";
    case tag::TagRefusal::kDoubleQuote:
      return "the tag holds a double quote, which the stub refuses";
    case tag::TagRefusal::kZeroByte:
      return "the tag holds a zero byte, where the stub would cut it short";
  }
  // As above, this is reached only for a value that none of the cases name.
  return "the tag is refused";
}

}  // namespace stubtool
