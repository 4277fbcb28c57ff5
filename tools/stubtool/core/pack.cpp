#include "core/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>

#include "core/output_file.h"
#include "payload/payload_record.h"
#include "core/pe_file.h"
#include "core/resources.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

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
  // Digits only: strtoull would take "-1" as 2^64 - 1.
  bool digits = true;
  for (const char* p = value; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
  char* end = nullptr;
  errno = 0;
  unsigned long long seconds = std::strtoull(value, &end, 10);
  if (!digits || errno != 0 || *end != '\0')
    throw Error("SOURCE_DATE_EPOCH is not a number of seconds since 1970: " + std::string(value));
  // A FILETIME is a signed 64-bit count of 100 ns.
  if (seconds > (0x7FFFFFFFFFFFFFFFull - kFiletimeUnixEpoch) / 10000000ull)
    throw Error("SOURCE_DATE_EPOCH is too large for a file time: " + std::string(value));
  *filetime = kFiletimeUnixEpoch + seconds * 10000000ull;
  return true;
}

// Whether `a` and `b` are one existing file (links followed). Paths that
// cannot be looked up are not the same file.
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Input Describe(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error(path.string() + " is not a regular file");
  if (access(path.c_str(), R_OK) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if ((uint64_t)st.st_size > 0xFFFFFFFFull)
    throw Error(path.string() + " is 4 GiB or larger: a payload record holds at most 4,294,967,295 bytes");
  Input in{path.filename().string(), path, (uint64_t)st.st_size, 0};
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
      fs::directory_iterator entries(argument, error), end;
      for (; !error && entries != end; entries.increment(error)) {
        std::error_code unreadable;  // Describe says why
        if (entries->is_directory(unreadable))
          throw Error(entries->path().string() + " is a directory: payload files are carried without directories");
        files.push_back(entries->path());
      }
      if (error) throw Error("cannot read " + argument.string() + ": " + error.message());
      std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();  // byte order
      });
      for (const fs::path& file : files) inputs.push_back(Describe(file));
    } else {
      inputs.push_back(Describe(argument));
    }
  }
  if (inputs.empty()) throw Error("nothing to pack: no files given");
  if (inputs.size() > 0xFFFFu - kFirstPayloadId) throw Error("too many files for the resource numbering");

  std::map<std::string, std::string> seen;  // by lower-case name
  for (const Input& in : inputs) {
    const char* why = payload::CheckPayloadName(in.name.data(), in.name.size());
    if (why != nullptr) throw Error(in.path.string() + ": " + why);
    auto [it, added] = seen.emplace(payload::FoldedName(in.name), in.path.string());
    if (!added && SameFile(it->second, in.path)) throw Error(in.path.string() + " is given twice");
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

const char* Why(pe::LayoutRefusal refusal) {
  switch (refusal) {
    case pe::LayoutRefusal::kNone: break;
    case pe::LayoutRefusal::kFileAlignment: return "its FileAlignment is not a power of two from 512 to 65536";
    case pe::LayoutRefusal::kSectionAlignment:
      return "its SectionAlignment is not a power of two at least as large as its FileAlignment";
    case pe::LayoutRefusal::kHeadersCutShort: return "its SizeOfHeaders ends before its section table does";
    case pe::LayoutRefusal::kHeadersPastEnd: return "its SizeOfHeaders reaches past the end of the file";
    case pe::LayoutRefusal::kHeadersOverlapSections: return "its SizeOfHeaders reaches into a section's data";
    case pe::LayoutRefusal::kSectionsOutOfOrder: return "its sections are not in file order";
    case pe::LayoutRefusal::kSectionNotAligned:
      return "a section's address is not a multiple of its SectionAlignment";
  }
  return "its headers are refused";
}

StubLayout CheckStub(const PeFile& stub) {
  if (stub.directory_rva(pe::kSecurityDirectory) != 0 || stub.directory_size(pe::kSecurityDirectory) != 0)
    throw Error(stub.what() + " is signed: packing would break its signature. Pack the unsigned stub, then sign "
                "the packed installer");
  // A DLL or an object linked with errors given as --stub would pack into
  // an "installer" that never starts.
  const uint16_t characteristics = ReadLe16(stub.data() + stub.headers().nt + pe::kCharacteristicsOffset);
  if ((characteristics & pe::kImageExecutable) == 0 || (characteristics & pe::kImageDll) != 0)
    throw Error(stub.what() + " is not a program (a DLL, or not marked executable): give the stub");
  pe::LayoutRefusal refusal = pe::CheckLayout(stub.data(), stub.size(), stub.headers());
  if (refusal != pe::LayoutRefusal::kNone) throw Error(stub.what() + ": " + Why(refusal));
  uint32_t rsrc = stub.directory_rva(pe::kResourceDirectory);
  const auto& sections = stub.sections();
  auto is = [&](size_t i, uint32_t rva) {
    return rva != 0 && rva >= sections[i].virtual_address &&
           rva - sections[i].virtual_address < sections[i].virtual_size;
  };
  size_t n = sections.size();
  StubLayout layout{nullptr, nullptr};
  if (n >= 1 && sections[n - 1].virtual_address == rsrc) {
    layout.resources = &sections[n - 1];
  } else if (n >= 2 && sections[n - 2].virtual_address == rsrc &&
             is(n - 1, stub.directory_rva(pe::kRelocationDirectory))) {
    layout.resources = &sections[n - 2];
    layout.relocations = &sections[n - 1];
  } else {
    throw Error(stub.what() + ": its resources cannot be rebuilt: the resource section must come last, or "
                "only the relocations may follow it");
  }
  if (stub.size() > stub.end_of_sections())
    throw Error(stub.what() + " carries data after its last section, which packing would lose");
  return layout;
}

std::vector<uint8_t> RecordHead(const Input& in) {
  std::vector<uint8_t> head(payload::kHeaderSize);
  payload::WritePayloadRecordHeader(head.data(), in.time_stamp, (uint32_t)in.size, (uint16_t)in.name.size());
  head.insert(head.end(), in.name.begin(), in.name.end());
  return head;
}

// The directory the output is written in: that of the file a link names.
fs::path OutputDirectory(const fs::path& output) {
  std::error_code error;
  fs::path target = fs::canonical(output, error);  // fails when it does not exist yet
  if (error) target = output;
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// The output is never read as an input: not given as one, not the stub, and
// not written into a directory being packed, where a second run would pack
// the first run's installer.
void CheckOutputIsNoInput(const fs::path& stub, const std::vector<fs::path>& inputs, const fs::path& output) {
  const fs::path directory = OutputDirectory(output);
  for (const fs::path& in : inputs) {
    if (SameFile(in, output)) throw Error("the output " + output.string() + " is also an input");
    std::error_code error;
    if (fs::is_directory(in, error) && SameFile(in, directory))
      throw Error("the output " + output.string() + " would be written into " + in.string() +
                  ", a directory being packed: write it elsewhere");
  }
  if (SameFile(stub, output)) throw Error("the output " + output.string() + " is the stub itself");
}

// Reads the `size` bytes of `path` through a buffer that stays in the
// processor's cache and hands each piece to `take`: the checksum and the
// write both take the bytes from there, so they pass through once. Summing a
// mapping of each file while the kernel copied it took a third longer.
template <typename Take>
void ReadThrough(const fs::path& path, uint64_t size, Take take) {
  struct Descriptor {
    int fd;
    ~Descriptor() { if (fd >= 0) close(fd); }
  } in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (in.fd < 0 || fstat(in.fd, &st) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if ((uint64_t)st.st_size != size) throw Error(path.string() + " changed while it was being packed");
  posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t done = 0; done < size;) {
    ssize_t n = read(in.fd, buffer.data(), (size_t)std::min<uint64_t>(buffer.size(), size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) throw Error(path.string() + " changed while it was being packed");
    take(buffer.data(), (size_t)n);
    done += (uint64_t)n;
  }
}

}  // namespace

void Pack(const fs::path& stub_path, const std::vector<fs::path>& input_paths, const fs::path& output) {
  CheckOutputIsNoInput(stub_path, input_paths, output);
  std::vector<Input> inputs = CollectInputs(input_paths);
  for (const Input& in : inputs)
    if (SameFile(in.path, output)) throw Error("the output " + output.string() + " is also an input");
  PeFile stub = PeFile::Open(stub_path);
  StubLayout place = CheckStub(stub);

  std::vector<Resource> resources = ReadResources(stub);
  for (const Resource& r : resources) {
    payload::PayloadRecord record;
    if (r.type == ResourceId::Number(kRtRcdata) &&
        payload::ParsePayloadRecord(r.mapped, r.mapped_size, &record) != payload::RecordParse::kNotRecord)
      throw Error(stub.what() + " already carries a payload: pack the plain stub");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    Resource r;
    r.type = ResourceId::Number(kRtRcdata);
    r.name = ResourceId::Number((uint16_t)(kFirstPayloadId + i));
    r.code_page = kCodePage;
    r.bytes = RecordHead(inputs[i]);
    r.stream = inputs[i].path;
    r.stream_size = inputs[i].size;
    resources.push_back(std::move(r));
  }

  const Section& rsrc = *place.resources;
  ResourceLayout layout = LayOutResources(resources, rsrc.virtual_address);
  const pe::Headers& h = stub.headers();
  const uint32_t file_alignment = stub.optional_field(pe::kFileAlignmentOffset);
  const uint32_t section_alignment = stub.optional_field(pe::kSectionAlignmentOffset);
  const uint64_t rsrc_raw = AlignUp(layout.size, file_alignment);

  // Every section starts on a page of the file too: a loader maps such a
  // section from the file, and may read any other into memory at start-up,
  // which for the resource section means the whole payload.
  const auto& sections = stub.sections();
  const uint32_t raw_alignment = std::lcm(kPageSize, file_alignment);
  std::vector<uint64_t> raw_offsets;
  uint64_t end = stub.size_of_headers();
  for (const Section& s : sections) {
    uint64_t size = &s == &rsrc ? rsrc_raw : s.raw_size;
    raw_offsets.push_back(size == 0 ? 0 : AlignUp(end, raw_alignment));
    if (size != 0) end = raw_offsets.back() + size;
  }
  if (end > 0xFFFFFFFFull) throw Error("the payload is too large for a 32-bit image");

  // The new headers: the resource section grows in place, the relocations move up behind it.
  std::vector<uint8_t> headers(stub.data(), stub.data() + stub.size_of_headers());
  auto put = [&](uint32_t field, uint64_t value) {
    if (value > 0xFFFFFFFFu) throw Error("the payload is too large for a 32-bit image");
    WriteLe32(headers.data() + field, (uint32_t)value);
  };
  for (const Section& s : sections) put(pe::SectionField(h, s.index, pe::kSectionRawOffsetOffset), raw_offsets[s.index]);
  put(pe::SectionField(h, rsrc.index, pe::kSectionVirtualSizeOffset), layout.size);
  put(pe::SectionField(h, rsrc.index, pe::kSectionRawSizeOffset), rsrc_raw);
  put(pe::DirectoryField(h, pe::kResourceDirectory) + 4, layout.size);
  uint64_t image_end = rsrc.virtual_address + layout.size;
  if (place.relocations != nullptr) {
    const Section& reloc = *place.relocations;
    uint64_t va = AlignUp(image_end, section_alignment);
    put(pe::SectionField(h, reloc.index, pe::kSectionVirtualAddressOffset), va);
    uint32_t directory = stub.directory_rva(pe::kRelocationDirectory);
    put(pe::DirectoryField(h, pe::kRelocationDirectory), va + (directory - reloc.virtual_address));
    image_end = va + reloc.virtual_size;
  }
  put(pe::OptionalField(h, pe::kSizeOfImageOffset), AlignUp(image_end, section_alignment));
  uint64_t initialized = 0;
  for (const Section& s : stub.sections())
    if (s.characteristics & pe::kSectionInitializedData) initialized += &s == &rsrc ? rsrc_raw : s.raw_size;
  put(pe::OptionalField(h, pe::kSizeOfInitializedDataOffset), initialized);

  // The checksum is summed here, over what is written, each input's bytes
  // taken from the same buffer as their write.
  const uint32_t checksum_field = pe::OptionalField(h, pe::kCheckSumOffset);
  put(checksum_field, 0);
  pe::RunningChecksum checksum(checksum_field);
  OutputFile out(output);
  auto write = [&](const uint8_t* data, size_t size) {
    checksum.Add(data, size);
    out.Write(data, size);
  };
  auto write_zeros = [&](uint64_t count) {
    checksum.AddZeros(count);
    out.WriteZeros(count);
  };
  write(headers.data(), headers.size());
  uint64_t written = headers.size();
  auto write_section = [&](int i, const uint8_t* data, size_t size) {
    write_zeros(raw_offsets[i] - written);
    write(data, size);
    written = raw_offsets[i] + size;
  };
  for (int i = 0; i < rsrc.index; ++i)
    if (sections[i].raw_size != 0) write_section(i, stub.data() + sections[i].raw_offset, sections[i].raw_size);
  write_section(rsrc.index, layout.head.data(), layout.head.size());
  uint64_t position = layout.head.size();
  for (size_t i = 0; i < layout.order.size(); ++i) {
    const Resource& r = *layout.order[i];
    write_zeros(layout.data_offsets[i] - position);
    write(r.bytes.data(), r.bytes.size());
    write(r.mapped, r.mapped_size);
    if (r.stream_size > 0) ReadThrough(r.stream, r.stream_size, write);
    position = layout.data_offsets[i] + r.size();
  }
  write_zeros(rsrc_raw - position);
  written = raw_offsets[rsrc.index] + rsrc_raw;
  if (place.relocations != nullptr && place.relocations->raw_size != 0)
    write_section(rsrc.index + 1, stub.data() + place.relocations->raw_offset, place.relocations->raw_size);

  out.Patch32(checksum_field, checksum.Finish());
  out.Commit();
}

}  // namespace stubtool
