/*
 * Turns the refusal enumerations of the PE, payload-name and tag layers into the sentences users
 * read. Each switch returns one fixed text per enumerator and quotes limits from the layers' own
 * constants, so a changed limit changes its message. An empty text stands for kNone (and for
 * tag::TagAbsence::kRead). The return after each switch covers a value outside the listed
 * enumerators. FormName and ParseForm map the tag forms to and from their option names, and the
 * site texts build on FormName.
 */
#include "core/refusals.h"

#include "core/error.h"
#include "payload/product_programs.h"

namespace stubtool {

// One text per pe::ImageRefusal from CheckImage; PeFile throws only for values other than kNone,
// so it never quotes the empty text.
std::string ImageRefusalText(pe::ImageRefusal refusal) {
  switch (refusal) {
    case pe::ImageRefusal::kNone:
      return "";
    case pe::ImageRefusal::kNotPe32:
      return "no MZ and PE32 headers";
    case pe::ImageRefusal::kNotI386:
      return "not for the i386 machine";
    case pe::ImageRefusal::kShortOptionalHeader:
      return "its optional header has fewer than " + std::to_string(pe::kDataDirectoryCount) + " data directories";
    case pe::ImageRefusal::kSectionTablePastEnd:
      return "its section table reaches past the end of the file";
    case pe::ImageRefusal::kSectionPastEnd:
      return "a section's data reaches past the end of the file";
  }
  // Reached only for a value outside the named enumerators, since every case above returns.
  return "refused";
}

// Every text starts with "its", so it reads well after a file name and a colon; the fallback does
// too.
std::string LayoutRefusalText(pe::LayoutRefusal refusal) {
  switch (refusal) {
    case pe::LayoutRefusal::kNone:
      return "";
    case pe::LayoutRefusal::kFileAlignment:
      // Both bounds are pe's constants printed in decimal, so the message tracks any change to the
      // accepted range.
      return "its FileAlignment is not a power of two from " + std::to_string(pe::kMinFileAlignment) + " to " +
             std::to_string(pe::kMaxFileAlignment);
    case pe::LayoutRefusal::kSectionAlignment:
      return "its SectionAlignment is not a power of two at least as large as its FileAlignment";
    case pe::LayoutRefusal::kHeadersCutShort:
      return "its SizeOfHeaders ends before its section table does";
    case pe::LayoutRefusal::kHeadersPastEnd:
      return "its SizeOfHeaders reaches past the end of the file";
    case pe::LayoutRefusal::kHeadersOverlapSections:
      return "its SizeOfHeaders reaches into a section's data";
    case pe::LayoutRefusal::kSectionsOutOfOrder:
      return "its sections are not in file order";
    case pe::LayoutRefusal::kSectionNotAligned:
      return "a section's address is not a multiple of its SectionAlignment";
  }
  return "its headers are refused";
}

std::string ImageTooLargeText() {
  // Shifting by 30 divides by 2^30 and drops the remainder, so the figure is whole gibibytes
  // rounded down.
  return "the payload is too large for a 32-bit image, which can be at most " +
         std::to_string(pe::kMaxImageSize >> 30) + " GiB";
}

// Each text begins with "the file name", the fallback included.
std::string NameRefusalText(payload::NameRefusal refusal) {
  switch (refusal) {
    case payload::NameRefusal::kNone:
      return "";
    case payload::NameRefusal::kEmpty:
      return "the file name is empty";
    case payload::NameRefusal::kTooLong:
      return "the file name is longer than " + Thousands(payload::kMaxNameLength) + " bytes";
    case payload::NameRefusal::kNotPlain:
      return "the file name is not a plain file name";
    case payload::NameRefusal::kNotPrintableAscii:
      return "the file name holds a byte outside printable ASCII";
    case payload::NameRefusal::kForbiddenCharacter: {
      // Builds the list from payload::kForbiddenCharacters up to its terminating zero, one
      // character at a time with a blank between each pair, so three characters read as those
      // three separated by two blanks.
      std::string listed;
      for (const char* c = payload::kForbiddenCharacters; *c != '\0'; ++c) {
        if (!listed.empty()) listed += ' ';
        listed += *c;
      }
      return "the file name holds one of " + listed + ", which Windows does not allow in a file name";
    }
    case payload::NameRefusal::kTrailingDotOrBlank:
      return "the file name ends in a dot or a blank, which Windows drops";
    case payload::NameRefusal::kDeviceName:
      return "the file name is a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$), "
             "which Windows cannot create as a file";
  }
  return "the file name is refused";
}

// Any form other than kCertificate, including a value outside the two enumerators, is named
// padding.
const char* FormName(tag::TagForm form) { return form == tag::TagForm::kCertificate ? "certificate" : "padding"; }

// Tries both forms in turn and matches the name exactly, letter case included; on false, *form is
// left as it was.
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
  // Built for every refusal but appended only to the three that concern one form:
  // kNoCertificateSet, kNotTwoByteLength and kBlobLength8nPlus5.
  const std::string in_form = std::string(" in the ") + FormName(form) + " form";
  switch (refusal) {
    case tag::SiteRefusal::kNone:
      return "";
    case tag::SiteRefusal::kNotPe32:
      // Every text but kNone's starts with `what`, so each line names the file.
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
      return what + ": its signature holds more than one installer tag certificate";
    case tag::SiteRefusal::kTagOidInSignature:
      return what + ": its signature carries the installer tag's OID (" + tag::kTagExtensionOidText +
             ") outside a tag certificate, in a signer's certificate or a nested signature, which a tag must "
             "never replace: sign it with certificates that do not carry that OID";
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
      // Quotes site.blob_length in decimal; the 8n + 5 in the text describes lengths such as 13 or
      // 21 bytes.
      return what + ": its signature blob is " + std::to_string(site.blob_length) +
             " bytes long (8n + 5), so the stub looks for a tag" + in_form +
             " on the blob's last byte and stamping it would break the signature. Sign it again with other "
             "details (another description or time stamp) to change that length";
  }
  // Like the texts above, the fallback starts with `what`.
  return what + " cannot carry a tag";
}

// Takes only the file; the tag's length is not quoted.
std::string StampTooLargeText(const std::string& what) { return what + " would grow past 4 GiB with that tag"; }

std::string TagAbsenceText(tag::TagAbsence absence) {
  switch (absence) {
    // kRead (a tag was read) and kNone fall through to one empty return.
    case tag::TagAbsence::kRead:
    case tag::TagAbsence::kNone:
      return "";
    case tag::TagAbsence::kUnsigned:
      return "the file is not signed";
    case tag::TagAbsence::kEntryOutsideFile:
      return "its certificate entry (dwLength, or the table's size where smaller) does not lie inside the file";
    case tag::TagAbsence::kNotContentInfo:
      return "its certificate entry does not open with a DER SEQUENCE of definite length";
    case tag::TagAbsence::kBlobPastEntry:
      return "its signature runs past the certificate entry's end (dwLength, or the table's size where smaller)";
    case tag::TagAbsence::kSeveralTagCertificates:
      return "its signature holds more than one tag certificate";
    case tag::TagAbsence::kTagOidOutside:
      return "the installer tag's OID stands in its signature outside a tag certificate (in a certificate not "
             "shaped as the tag certificate, or a nested signature), which is never read as a tag";
    case tag::TagAbsence::kRecordOnBlob:
      return "a tag record starts on the signature blob's last byte (a blob of 8n + 5 bytes), not after it";
    case tag::TagAbsence::kRecordAfterEntry:
      return "a tag record lies after the certificate entry's end (dwLength, or the table's size where smaller)";
    case tag::TagAbsence::kRecordPastEntry:
      return "a tag record runs past the certificate entry's end (dwLength, or the table's size where smaller)";
    case tag::TagAbsence::kBytesBeforeRecord:
      return "bytes other than zero stand between the signature blob and a tag record";
  }
  return "it is not read";
}

std::string TagRefusalText(tag::TagRefusal refusal) {
  switch (refusal) {
    case tag::TagRefusal::kNone:
      return "";
    case tag::TagRefusal::kEmpty:
      return "the tag is empty";
    case tag::TagRefusal::kTooLong:
      return "the tag is longer than " + Thousands(tag::kMaxTagLength) + " bytes";
    case tag::TagRefusal::kBlank:
      return "the tag holds a blank, which the stub refuses";
    case tag::TagRefusal::kDoubleQuote:
      return "the tag holds a double quote, which the stub refuses";
    case tag::TagRefusal::kZeroByte:
      return "the tag holds a zero byte, where the stub would cut it short";
  }
  return "the tag is refused";
}

// Joins the names so that two missing programs read "the product has no A and no B", and one reads
// "the product has no A".
std::string MissingProgramsText(const std::vector<std::string>& missing) {
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) names += (i == 0 ? "" : " and no ") + missing[i];
  // Both program names come from payload's constants whatever is missing, so the text always
  // explains both roles.
  return "the product has no " + names + ": the installer runs the setup program " + payload::kSetupProgram +
         ", then hands over to the updater program " + payload::kUpdaterProgram +
         " (pack them, or give --allow-missing-programs to pack without them)";
}

}  // namespace stubtool
