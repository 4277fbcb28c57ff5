/*
 * Opens a packed installer as a PE file, then either describes it (Show) or writes out its payload
 * files (Extract). Both list the resources with ReadResources and use IsRecord to pick out the
 * payload records among the RCDATA resources. Show prints resources grouped by type, each record's
 * name, size and timestamp, then the signature and the tag state. Extract checks every record and
 * merges names that fold alike, then calls WritePayloadFiles once with the final list.
 */
#include "core/installer_contents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "tag/installer_tag_format.h"
#include "core/payload_files.h"
#include "payload/payload_record.h"
#include "core/pe_file.h"
#include "core/resources.h"
#include "core/tag_command.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// Converts the 64-bit file time to a UTC ISO 8601 string. Hundredths come from the sub-second
// ticks: half a second's worth of ticks gives 50, so ".50" is inserted before the "Z". A whole
// second adds no fraction.
std::string Iso8601(uint64_t filetime) {
  // Earlier times would underflow the subtraction.
  if (filetime < payload::kFiletimeUnixEpoch) return "before 1970";
  const uint64_t since_1970 = filetime - payload::kFiletimeUnixEpoch;
  time_t seconds = (time_t)(since_1970 / payload::kFiletimeTicksPerSecond);
  unsigned hundredths = (unsigned)(since_1970 % payload::kFiletimeTicksPerSecond * 100 / payload::kFiletimeTicksPerSecond);
  std::tm tm;
  gmtime_r(&seconds, &tm);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[8] = "";
  if (hundredths != 0) std::snprintf(fraction, sizeof(fraction), ".%02u", hundredths);
  return std::string(text) + fraction + "Z";
}

// Names and tags as printable ASCII, quoted.
std::string Escaped(const uint8_t* bytes, size_t size) { return EscapeBytes(bytes, size, true, "\\\""); }

// Only RT_RCDATA resources are parsed. The result is written through `parse`, and true is returned
// for both well-formed and malformed records, so callers must check `parse`.
bool IsRecord(const Resource& r, payload::PayloadRecord* record, payload::RecordParse* parse) {
  if (!(r.type == ResourceId::Number(kRtRcdata))) return false;
  *parse = payload::ParsePayloadRecord(r.mapped, r.mapped_size, record);
  return *parse != payload::RecordParse::kNotRecord;
}

}  // namespace

void Show(const fs::path& file, std::ostream& out) {
  PeFile pe = PeFile::Open(file);
  std::vector<Resource> resources = ReadResources(pe);
  out << file.string() << ": " << pe.size() << " bytes, PE32 i386\n";

  out << "resources:\n";
  // A std::map groups resources by type in ResourceId order. Each line totals the sizes of that
  // type and names at most the first 8 resources.
  std::map<ResourceId, std::vector<const Resource*>> by_type;
  for (const Resource& r : resources) by_type[r.type].push_back(&r);
  for (const auto& [type, list] : by_type) {
    uint64_t bytes = 0;
    for (const Resource* r : list) bytes += r->size();
    out << "  " << TypeName(type) << ": " << list.size() << " (" << bytes << " bytes):";
    for (size_t i = 0; i < list.size() && i < 8; ++i) out << " " << list[i]->name.ToString();
    if (list.size() > 8) out << " ...";
    out << "\n";
  }

  out << "payload records:\n";
  size_t count = 0;
  uint64_t total = 0;
  for (const Resource& r : resources) {
    payload::PayloadRecord record;
    payload::RecordParse parse;
    if (!IsRecord(r, &record, &parse)) continue;
    if (parse == payload::RecordParse::kMalformed) {
      out << "  " << r.name.ToString() << "  malformed record\n";
      continue;
    }
    // The timestamp is stored as two little-endian 32-bit halves, low half first, joined here into
    // one 64-bit file time.
    uint64_t stamp = ReadLe32(r.mapped + payload::kTimeStampOffset) |
                     (uint64_t)ReadLe32(r.mapped + payload::kTimeStampOffset + 4) << 32;
    out << "  " << r.name.ToString() << "  " << Escaped(record.name, record.name_length) << "  "
        << record.data_size << " bytes  " << Iso8601(stamp) << "\n";
    ++count;
    total += record.data_size;
  }
  out << "  " << count << " files, " << total << " bytes\n";

  // A zero entry in the security directory means there is no certificate table.
  const uint32_t table = pe.directory_rva(pe::kSecurityDirectory);
  out << "signed: " << (table != 0 ? "yes (certificate table at " + std::to_string(table) + ", " +
                                         std::to_string(pe.directory_size(pe::kSecurityDirectory)) + " bytes)"
                                   : std::string("no"))
      << "\n";
  // The tag as the stub and tag --get read it: one rule, in tag::ReadTag.
  tag::StoredTag tag;
  switch (tag::ReadTag(pe.data(), pe.size(), &tag)) {
    case tag::TagRead::kNone: {
      const std::string why = TagAbsenceText(tag::WhyNoTag(pe.data(), pe.size()));
      out << "tag: none" << (why.empty() ? "" : " (not read: " + why + ")") << "\n";
      break;
    }
    case tag::TagRead::kUsable:
      out << "tag: \"" << Escaped(tag.bytes, tag.length) << "\" (" << tag.length << " bytes, " << FormName(tag.form)
          << " form)\n";
      break;
    case tag::TagRead::kRefused:
      out << "tag: none usable (" << tag.record_length << " bytes stored in the " << FormName(tag.form)
          << " form: " << TagRefusalText(tag.refusal) << ")\n";
      break;
  }
  // Only a crafted file holds both forms; the stub reads the certificate's.
  const uint8_t* record;
  uint32_t record_length;
  // Both searches write to the same variables, so the length printed is that of the padding record
  // found second.
  if (tag::FindTagInSignature(pe.data(), pe.size(), &record, &record_length) &&
      tag::FindTagRecord(pe.data(), pe.size(), &record, &record_length))
    out << "tag: a record of " << record_length << " bytes in the padding form too, which the stub does not read\n";
}

size_t Extract(const fs::path& file, const fs::path& directory) {
  PeFile pe = PeFile::Open(file);
  std::vector<Resource> resources = ReadResources(pe);

  // Every record is checked before any file is written. Windows names are
  // one file whatever their letter case: a later record replaces the
  // earlier file's content, which keeps its first name.
  std::vector<PayloadFile> files;
  // Maps a folded name to the index of its entry in `files`.
  std::map<std::string, size_t> by_name;
  for (const Resource& r : resources) {
    payload::PayloadRecord record;
    payload::RecordParse parse;
    if (!IsRecord(r, &record, &parse)) continue;
    if (parse == payload::RecordParse::kMalformed)
      throw Error(file.string() + ": payload record " + r.name.ToString() + " is malformed");
    // A zero-filled buffer one byte past the longest name, so the copied name is NUL-terminated
    // for the C-string checks below.
    char name[payload::kMaxNameLength + 1] = {};
    std::copy(record.name, record.name + record.name_length, name);
    if (!payload::IsPlainFileName(name))
      throw Error(file.string() + ": payload record " + r.name.ToString() + " names \"" +
                  Escaped(record.name, record.name_length) + "\", which is not a plain file name" +
                  (payload::IsReservedDeviceName(name, std::strlen(name)) ? " (a Windows device name)" : ""));
    // The index is taken before push_back, so it is the position the new entry will take.
    auto [it, added] = by_name.emplace(payload::FoldedName(std::string(name)), files.size());
    if (added)
      files.push_back(PayloadFile{name, record.data, record.data_size});
    else
      files[it->second] = PayloadFile{files[it->second].name, record.data, record.data_size};
  }
  // Nothing is written until every record has passed. The count returned is of distinct files
  // after merging, so "Setup.exe" and "SETUP.EXE" count as one.
  WritePayloadFiles(files, directory);
  return files.size();
}

}  // namespace stubtool
