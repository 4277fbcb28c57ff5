/*
 * Builds a packed installer from a stub PE image and a list of input files, with every check done
 * before the output is opened. CollectInputs expands directories and rejects names that Windows
 * would refuse or merge by letter case. CheckStub accepts only stubs whose resource section can
 * grow in place. Pack then adds one RCDATA resource per input, holding a record header whose file
 * bytes are streamed from disk at write time. It then moves every section's raw data to
 * page-aligned offsets and rewrites the affected header fields. Finally it writes the image
 * through OutputFile and patches in the PE checksum just before committing.
 */
#include "pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>

#include "output_file.h"
#include "payload_record.h"
#include "pe_file.h"
#include "resources.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// Inputs get consecutive IDs from here in collected order, so the first is 1000; the cap at 122
// keeps the last ID within 16 bits.
constexpr uint16_t kFirstPayloadId = 1000;
constexpr uint32_t kCodePage = 1252;
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
constexpr uint32_t kPageSize = 4096;

struct Input {
  std::string name;
  fs::path path;
  uint64_t size;
  uint64_t time_stamp;  // FILETIME
};

// SOURCE_DATE_EPOCH, when set, stands for every file's time.
bool SourceDateEpoch(uint64_t* filetime) {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long seconds = std::strtoull(value, &end, 10);
  // Only plain base-10 digits with nothing after them are accepted; an empty value counts as
  // unset. For example, "1" becomes kFiletimeUnixEpoch + 10,000,000.
  if (errno != 0 || *end != '\0') throw Error("SOURCE_DATE_EPOCH is not a number of seconds: " + std::string(value));
  *filetime = kFiletimeUnixEpoch + seconds * 10000000ull;
  return true;
}

// Checks run in order (exists, regular file, readable, under 4 GiB), so the record's 32-bit size
// field can hold every accepted file.
Input Describe(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error(path.string() + " is not a regular file");
  if (access(path.c_str(), R_OK) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if ((uint64_t)st.st_size > 0xFFFFFFFFull)
    throw Error(path.string() + " is 4 GiB or larger: a payload record holds at most 4,294,967,295 bytes");
  Input in{path.filename().string(), path, (uint64_t)st.st_size, 0};
  // The mtime becomes 100 ns units: seconds times 10,000,000, plus tv_nsec / 100, so tv_nsec 1,500
  // adds 15.
  if (!SourceDateEpoch(&in.time_stamp))
    in.time_stamp = kFiletimeUnixEpoch + (uint64_t)st.st_mtim.tv_sec * 10000000ull + st.st_mtim.tv_nsec / 100;
  return in;
}

std::vector<Input> CollectInputs(const std::vector<fs::path>& arguments) {
  std::vector<Input> inputs;
  for (const fs::path& argument : arguments) {
    std::error_code error;
    if (fs::is_directory(argument, error)) {
      std::vector<fs::path> files;
      // Only the directory's direct entries are taken; a subdirectory stops the whole pack instead
      // of being skipped.
      for (const fs::directory_entry& entry : fs::directory_iterator(argument)) {
        if (entry.is_directory())
          throw Error(entry.path().string() + " is a directory: payload files are carried without directories");
        files.push_back(entry.path());
      }
      // Sorting gives resource IDs a fixed order whatever order the directory lists in; it is by
      // raw bytes, so "B.txt" sorts before "a.txt".
      std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();  // byte order
      });
      for (const fs::path& file : files) inputs.push_back(Describe(file));
    } else {
      inputs.push_back(Describe(argument));
    }
  }
  if (inputs.empty()) throw Error("nothing to pack: no files given");
  // 0xFFFF - 1000 allows 64535 inputs, whose IDs run from 1000 to 65534.
  if (inputs.size() > 0xFFFFu - kFirstPayloadId) throw Error("too many files for the resource numbering");

  // Keys are folded names across all inputs, including files from different directories; each
  // value is the first path seen, for the message.
  std::map<std::string, std::string> seen;  // by lower-case name
  for (const Input& in : inputs) {
    std::string why = CheckPayloadName(in.name);
    if (!why.empty()) throw Error(in.path.string() + ": " + why);
    auto [it, added] = seen.emplace(FoldedName(in.name), in.path.string());
    if (!added)
      throw Error(it->second + " and " + in.path.string() +
                  " have names that differ only in letter case: on Windows they are one file");
  }
  return inputs;
}

// The stub's resource section, and the relocation section after it if any:
// everything else stays where it is.
struct StubLayout {
  const Section* resources;
  const Section* relocations;  // null when the resource section is last
};

StubLayout CheckStub(const PeFile& stub) {
  if (stub.directory_rva(kSecurityDirectory) != 0 || stub.directory_size(kSecurityDirectory) != 0)
    throw Error(stub.what() + " is signed: packing would break its signature. Pack the unsigned stub, then sign "
                "the packed installer");
  uint32_t rsrc = stub.directory_rva(kResourceDirectory);
  const auto& sections = stub.sections();
  // True when a nonzero rva falls inside section i's virtual range; the >= test comes first so the
  // subtraction cannot wrap.
  auto is = [&](size_t i, uint32_t rva) {
    return rva != 0 && rva >= sections[i].virtual_address &&
           rva - sections[i].virtual_address < sections[i].virtual_size;
  };
  size_t n = sections.size();
  StubLayout layout{nullptr, nullptr};
  // The resource directory must start exactly at the last section, or at the one before it when
  // the relocation directory lies inside the last section.
  if (n >= 1 && sections[n - 1].virtual_address == rsrc) {
    layout.resources = &sections[n - 1];
  } else if (n >= 2 && sections[n - 2].virtual_address == rsrc && is(n - 1, stub.directory_rva(kRelocationDirectory))) {
    layout.resources = &sections[n - 2];
    layout.relocations = &sections[n - 1];
  } else {
    throw Error(stub.what() + ": its resources cannot be rebuilt: the resource section must come last, or "
                "only the relocations may follow it");
  }
  // Both raw offsets and addresses must ascend, because Pack lays sections out again in table
  // order.
  for (size_t i = 1; i < n; ++i)
    if (sections[i].raw_offset < sections[i - 1].raw_offset + sections[i - 1].raw_size ||
        sections[i].virtual_address < sections[i - 1].virtual_address)
      throw Error(stub.what() + ": its sections are not in file order");
  // Bytes past the last section's raw data are never copied by Pack, so they are refused here.
  if (stub.bytes().size() > stub.end_of_sections())
    throw Error(stub.what() + " carries data after its last section, which packing would lose");
  return layout;
}

std::vector<uint8_t> RecordHead(const Input& in) {
  std::vector<uint8_t> head(payload::kHeaderSize);
  // The name is stored after the fixed header without a terminator; the file's own bytes are not
  // held here.
  payload::WritePayloadRecordHeader(head.data(), in.time_stamp, (uint32_t)in.size, (uint16_t)in.name.size());
  head.insert(head.end(), in.name.begin(), in.name.end());
  return head;
}

// fs::equivalent needs both paths to exist, and the output may not exist yet, so the fallback
// compares the normalized paths.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

}  // namespace

std::string FoldedName(std::string name) {
  // Only ASCII letters change, since the byte goes through unsigned char into tolower.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  return name;
}

// Returns "" for an acceptable name, or else the reason.
std::string CheckPayloadName(const std::string& name) {
  if (name.empty()) return "the file name is empty";
  if (name.size() > payload::kMaxNameLength) return "the file name is longer than 259 bytes";
  if (name == "." || name == "..") return "the file name is not a plain file name";
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E) return "the file name holds a byte outside printable ASCII";
    if (std::strchr("\\/:*?\"<>|", c) != nullptr)
      return std::string("the file name holds '") + (char)c + "', which Windows does not allow in a file name";
  }
  if (name.back() == '.' || name.back() == ' ') return "the file name ends in a dot or a blank, which Windows drops";
  return "";
}

void Pack(const fs::path& stub_path, const std::vector<fs::path>& input_paths, const fs::path& output) {
  // These checks run before anything is read, so an input can never be overwritten by the output.
  for (const fs::path& in : input_paths)
    if (SameFile(in, output)) throw Error("the output " + output.string() + " is also an input");
  if (SameFile(stub_path, output)) throw Error("the output " + output.string() + " is the stub itself");

  std::vector<Input> inputs = CollectInputs(input_paths);
  PeFile stub = PeFile::Read(stub_path);
  StubLayout place = CheckStub(stub);

  std::vector<Resource> resources = ReadResources(stub);
  for (const Resource& r : resources) {
    payload::PayloadRecord record;
    // Any parse result other than kNotRecord counts as an existing payload.
    if (r.type == ResourceId::Number(kRtRcdata) &&
        payload::ParsePayloadRecord(r.bytes.data(), r.bytes.size(), &record) != payload::RecordParse::kNotRecord)
      throw Error(stub.what() + " already carries a payload: pack the plain stub");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    Resource r;
    r.type = ResourceId::Number(kRtRcdata);
    r.name = ResourceId::Number((uint16_t)(kFirstPayloadId + i));
    r.code_page = kCodePage;
    r.bytes = RecordHead(inputs[i]);
    // The file is named, not loaded: its bytes are copied only when the output is written.
    r.stream = inputs[i].path;
    r.stream_size = inputs[i].size;
    resources.push_back(std::move(r));
  }

  const Section& rsrc = *place.resources;
  ResourceLayout layout = LayOutResources(resources, rsrc.virtual_address);
  const uint32_t file_alignment = stub.file_alignment(), section_alignment = stub.section_alignment();
  // For example, a layout of 0x1234 bytes with 0x200 file alignment takes 0x1400 raw bytes.
  const uint32_t rsrc_raw = AlignUp(layout.size, file_alignment);

  // Every section starts on a page of the file too: a loader maps such a
  // section from the file, and may read any other into memory at start-up,
  // which for the resource section means the whole payload.
  const auto& sections = stub.sections();
  // For example, lcm(4096, 512) is 4096, and lcm(4096, 8192) is 8192.
  const uint32_t raw_alignment = std::lcm(kPageSize, file_alignment);
  std::vector<uint32_t> raw_offsets;
  uint64_t end = stub.size_of_headers();
  for (const Section& s : sections) {
    uint32_t size = &s == &rsrc ? rsrc_raw : s.raw_size;
    // A section with no raw data gets offset 0 and leaves end unchanged; each other section starts
    // at the next raw_alignment boundary after the previous one.
    raw_offsets.push_back(size == 0 ? 0 : AlignUp(end, raw_alignment));
    if (size != 0) end = (uint64_t)raw_offsets.back() + size;
  }
  if (end > 0xFFFFFFFFull) throw Error("the payload is too large for a 32-bit image");

  // The new headers: the resource section grows in place, the relocations move up behind it.
  std::vector<uint8_t> headers(stub.bytes().begin(), stub.bytes().begin() + stub.size_of_headers());
  // Offsets 20, 8, 16 and 12 match where PeFile reads raw offset, virtual size, raw size and
  // virtual address.
  for (size_t i = 0; i < sections.size(); ++i) Put32(headers, sections[i].header_offset + 20, raw_offsets[i]);
  Put32(headers, rsrc.header_offset + 8, (uint32_t)layout.size);
  Put32(headers, rsrc.header_offset + 16, rsrc_raw);
  Put32(headers, stub.directory_offset(kResourceDirectory) + 4, (uint32_t)layout.size);
  uint64_t image_end = rsrc.virtual_address + layout.size;
  if (place.relocations != nullptr) {
    const Section& reloc = *place.relocations;
    // For example, with the resources at 0x5000 and 0x1234 long, image_end is 0x6234, and 0x1000
    // alignment puts the relocations at 0x7000.
    uint32_t va = AlignUp(image_end, section_alignment);
    Put32(headers, reloc.header_offset + 12, va);
    uint32_t directory = stub.directory_rva(kRelocationDirectory);
    // The directory keeps the same distance from its section's start as before the move.
    Put32(headers, stub.directory_offset(kRelocationDirectory), va + (directory - reloc.virtual_address));
    image_end = (uint64_t)va + reloc.virtual_size;
  }
  Put32(headers, stub.optional_header() + 56, AlignUp(image_end, section_alignment));  // SizeOfImage
  uint32_t initialized = 0;
  for (const Section& s : stub.sections())
    if (s.characteristics & 0x40) initialized += &s == &rsrc ? rsrc_raw : s.raw_size;
  Put32(headers, stub.optional_header() + 8, initialized);  // SizeOfInitializedData
  // Zeroed so the headers as written hold no stale checksum; the real value goes in at 302.
  Put32(headers, stub.checksum_offset(), 0);

  OutputFile out(output);
  PeChecksum checksum(stub.checksum_offset());
  out.set_checksum(&checksum);
  out.Write(headers);
  const auto& b = stub.bytes();
  uint64_t written = headers.size();
  // The zero fill assumes offsets ascend, which CheckStub ensured for the stub's order.
  auto write_section = [&](size_t i, const uint8_t* data, uint32_t size) {
    out.WriteZeros(raw_offsets[i] - written);
    out.Write(data, size);
    written = (uint64_t)raw_offsets[i] + size;
  };
  const size_t rsrc_index = place.resources - sections.data();
  for (size_t i = 0; i < rsrc_index; ++i)
    if (sections[i].raw_size != 0) write_section(i, b.data() + sections[i].raw_offset, sections[i].raw_size);
  write_section(rsrc_index, layout.head.data(), layout.head.size());
  uint64_t position = layout.head.size();
  // Each resource's bytes (for a payload, its record head followed by the streamed file) go at its
  // laid-out offset within the section, with zeros filling the gaps.
  for (size_t i = 0; i < layout.order.size(); ++i) {
    const Resource& r = *layout.order[i];
    out.WriteZeros(layout.data_offsets[i] - position);
    out.Write(r.bytes);
    if (r.stream_size > 0) out.CopyFrom(r.stream, r.stream_size);
    position = layout.data_offsets[i] + r.size();
  }
  out.WriteZeros(rsrc_raw - position);
  // Reset to the section's padded end, so the relocation section's padding is measured from there.
  written = (uint64_t)raw_offsets[rsrc_index] + rsrc_raw;
  if (place.relocations != nullptr)
    write_section(rsrc_index + 1, b.data() + place.relocations->raw_offset, place.relocations->raw_size);

  out.Patch32(stub.checksum_offset(), checksum.Finish());
  // If anything throws before this point, the OutputFile destructor removes the temporary file.
  out.Commit();
}

}  // namespace stubtool
