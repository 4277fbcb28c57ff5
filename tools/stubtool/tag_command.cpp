/*
 * Reads, sets and clears the tag of a signed PE32 image. FindSite locates where a tag can go, or
 * throws an Error naming why the image cannot carry one. Rewrite then plans the stamp and writes
 * the output: it copies the kept prefix, appends the new tail, patches three 32-bit fields and
 * commits. SetTag checks the tag text before opening the file, so a refused tag never touches the
 * input. ClearTag and SetTag share FindSite and Rewrite; clearing is a rewrite with empty text.
 */
#include "tag_command.h"

#include <vector>

#include "error.h"
#include "installer_tag_format.h"
#include "little_endian.h"
#include "mapped_input.h"
#include "output_file.h"
#include "tag_stamp.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// Where a tag goes in `in`, or an Error saying why it cannot carry one.
tag::TagSite FindSite(const MappedInput& in) {
  tag::TagSite site;
  const std::string what = in.what();
  switch (tag::FindTagSite(in.data(), in.size(), &site)) {
    case tag::SiteRefusal::kNone:
      return site;
    case tag::SiteRefusal::kNotPe32:
      throw Error(what + " is not a PE32 image");
    case tag::SiteRefusal::kUnsigned:
      throw Error(what + " is not signed (it has no certificate table): sign it first, then tag it");
    case tag::SiteRefusal::kTableNotAtEnd:
      throw Error(what + ": its certificate table is not at the end of the file");
    case tag::SiteRefusal::kNotOneEntry:
      throw Error(what + ": its certificate table does not hold exactly one entry");
    case tag::SiteRefusal::kNotDerSequence:
      throw Error(what + ": its signature does not open with 30 82 (a DER sequence with a two-byte length), "
                  "so the stub would look for no tag");
    // The message reports site.blob_length as FindTagSite left it on this refusal.
    case tag::SiteRefusal::kBlobLength8nPlus5:
      throw Error(what + ": its signature blob is " + std::to_string(site.blob_length) +
                  " bytes long (8n + 5), so the stub looks for the tag on the blob's last byte and stamping it would "
                  "break the signature. Sign it again with other details (another description or time stamp) to "
                  "change that length");
    case tag::SiteRefusal::kEntryShorterThanBlob:
      throw Error(what + ": its certificate entry is shorter than its signature");
    case tag::SiteRefusal::kForeignData:
      throw Error(what + ": data follows its signature that is not a tag");
  }
  // Reached only for a refusal value that none of the cases above names.
  throw Error(what + " cannot carry a tag");
}

// Writes `in` stamped with `tag` (empty: cleared) to `output`: the kept
// bytes are copied by the kernel and the three changed fields patched, so
// the bytes in between are never read.
void Rewrite(const MappedInput& in, const tag::TagSite& site, const std::string& text, const fs::path& output) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // TagTailSize sizes the buffer from the site and the tag length; PlanTagStamp then fills it.
  std::vector<uint8_t> tail(tag::TagTailSize(site, text.size()));
  tag::TagStamp stamp;
  if (!tag::PlanTagStamp(site, bytes, text.size(), tail.data(), &stamp))
    throw Error(in.what() + " would grow past 4 GiB");
  OutputFile out(output, in.mode());
  out.CopyRange(in.fd(), in.data(), stamp.kept);
  out.Write(stamp.tail, stamp.tail_size);
  // Each field value is read as a little-endian 32-bit number. It is patched after the tail is
  // written and before Commit.
  for (int i = 0; i < 3; ++i) out.Patch32(stamp.field_offset[i], ReadLe32(stamp.field_value[i]));
  out.Commit();
}

}  // namespace

std::string TagRefusalText(tag::TagRefusal refusal) {
  switch (refusal) {
    case tag::TagRefusal::kNone:
      // An empty result means acceptance: SetTag throws only when the text is non-empty.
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

std::string CheckTag(const std::string& tag) {
  tag::TagRefusal refusal = tag::CheckTagText(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
  std::string why = TagRefusalText(refusal);
  // Only the empty tag gets this hint, since clearing is a separate command.
  if (refusal == tag::TagRefusal::kEmpty) why += ": use --clear to remove a tag";
  return why;
}

std::optional<std::string> GetTag(const fs::path& file) {
  MappedInput in(file);
  tag::StoredTag found;
  // Any result other than kUsable gives nullopt, so an absent tag and an unusable one look the
  // same to the caller.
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
  // With no tag and the output the input itself, nothing is written. With a different output, an
  // untagged copy is still written, and the call returns false because no tag was removed.
  if (!site.has_tag && output == file) return false;
  Rewrite(in, site, "", output);
  return site.has_tag;
}

}  // namespace stubtool
