#include "core/tag_refusals.h"

namespace stubtool {

const char* FormName(tag::TagForm form) { return form == tag::TagForm::kCertificate ? "certificate" : "padding"; }

bool ParseForm(const std::string& name, tag::TagForm* form) {
  for (tag::TagForm f : {tag::TagForm::kCertificate, tag::TagForm::kPadding}) {
    if (name != FormName(f)) continue;
    *form = f;
    return true;
  }
  return false;
}

std::string SiteRefusalText(const std::string& what, tag::SiteRefusal refusal, const tag::TagSite& site,
                            tag::TagForm form) {
  const std::string in_form = std::string(" in the ") + FormName(form) + " form";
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
      return what + ": its certificate entry does not open with a DER sequence of definite length";
    case tag::SiteRefusal::kEntryShorterThanBlob:
      return what + ": its certificate entry is shorter than its signature";
    case tag::SiteRefusal::kForeignData:
      return what + ": data follows its signature that is neither padding nor a tag";
    case tag::SiteRefusal::kBothForms:
      return what + ": it holds a tag certificate in its signature and a tag record behind it, which only a "
                    "crafted file does (the stub reads the first)";
    case tag::SiteRefusal::kSeveralTags:
      return what + ": its signature holds the installer tag's extension more than once";
    case tag::SiteRefusal::kLengthsNotShortest:
      return what + ": a DER length around its signature's certificate set is not in its shortest form, so the "
                    "set cannot be rewritten and restored byte for byte";
    case tag::SiteRefusal::kNoCertificateSet:
      return what + ": its signature has no certificate set that can be read (ContentInfo, SignedData, "
                    "certificates), so it cannot carry a tag" + in_form;
    case tag::SiteRefusal::kNotTwoByteLength:
      return what + ": its signature does not open with 30 82 (a DER sequence with a two-byte length), "
                    "so the stub would look for no tag" + in_form;
    case tag::SiteRefusal::kBlobLength8nPlus5:
      return what + ": its signature blob is " + std::to_string(site.blob_length) +
             " bytes long (8n + 5), so the stub looks for a tag" + in_form +
             " on the blob's last byte and stamping it would break the signature. Sign it again with other "
             "details (another description or time stamp) to change that length";
  }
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
  return "the tag is refused";
}

}  // namespace stubtool
