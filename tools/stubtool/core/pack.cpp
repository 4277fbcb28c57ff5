#include "core/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/output_file.h"
#include "core/pack_plan.h"
#include "core/pack_writer.h"
#include "core/pe_file.h"
#include "core/refusals.h"
#include "core/unique_fd.h"
#include "payload/payload_record.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;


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
  if (seconds > payload::kMaxUnixSeconds)
    throw Error("SOURCE_DATE_EPOCH is too large for a file time: " + std::string(value));
  *filetime = payload::FiletimeFromUnix(seconds);
  return true;
}

// Whether `a` and `b` are one existing file (links followed). Paths that
// cannot be looked up are not the same file.
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

PackInput Describe(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error(path.string() + " is not a regular file");
  if (access(path.c_str(), R_OK) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if ((uint64_t)st.st_size > payload::kMaxDataSize)
    throw Error(path.string() + " is 4 GiB or larger: a payload record holds at most " +
                Thousands(payload::kMaxDataSize) + " bytes");
  PackInput in{path.filename().string(), path, (uint64_t)st.st_size, 0};
  if (!SourceDateEpoch(&in.time_stamp))
    in.time_stamp = payload::FiletimeFromUnix((uint64_t)st.st_mtim.tv_sec, (uint32_t)st.st_mtim.tv_nsec);
  return in;
}

std::vector<PackInput> CollectInputs(const std::vector<fs::path>& arguments) {
  std::vector<PackInput> inputs;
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
  if (inputs.size() > kMaxPayloadFiles) throw Error("too many files for the resource numbering");

  std::map<std::string, std::string> seen;  // by lower-case name
  for (const PackInput& in : inputs) {
    payload::NameRefusal refusal = payload::CheckPayloadName(in.name.data(), in.name.size());
    if (refusal != payload::NameRefusal::kNone) throw Error(in.path.string() + ": " + NameRefusalText(refusal));
    auto [it, added] = seen.emplace(payload::FoldedName(in.name), in.path.string());
    if (!added && SameFile(it->second, in.path)) throw Error(in.path.string() + " is given twice");
    if (!added)
      throw Error(it->second + " and " + in.path.string() +
                  " have names that differ only in letter case: on Windows they are one file");
  }
  return inputs;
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
void ReadThrough(const fs::path& path, uint64_t size, const ImageSink::Take& take) {
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in.valid() || fstat(in.get(), &st) != 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
  if ((uint64_t)st.st_size != size) throw Error(path.string() + " changed while it was being packed");
  posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t done = 0; done < size;) {
    ssize_t n = read(in.get(), buffer.data(), (size_t)std::min<uint64_t>(buffer.size(), size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) throw Error(path.string() + " changed while it was being packed");
    take(buffer.data(), (size_t)n);
    done += (uint64_t)n;
  }
}

// Writes to the output file, reading each payload file through ReadThrough.
class FileSink : public ImageSink {
 public:
  explicit FileSink(OutputFile& out) : out_(out) {}
  void Write(const uint8_t* data, size_t size) override { out_.Write(data, size); }
  void WriteZeros(uint64_t count) override { out_.WriteZeros(count); }
  void ReadPayload(const fs::path& path, uint64_t size, const Take& take) override { ReadThrough(path, size, take); }

 private:
  OutputFile& out_;
};

}  // namespace

void Pack(const fs::path& stub_path, const std::vector<fs::path>& input_paths, const fs::path& output,
          bool allow_missing_programs) {
  CheckOutputIsNoInput(stub_path, input_paths, output);
  std::vector<PackInput> inputs = CollectInputs(input_paths);
  for (const PackInput& in : inputs)
    if (SameFile(in.path, output)) throw Error("the output " + output.string() + " is also an input");
  PeFile stub = PeFile::Open(stub_path);
  const PackPlan plan = PlanPack(stub, inputs);
  // Checked last, so that a bad stub or file is named first. Without them
  // the installer fails on the user's machine with a bare "file not found"
  // (exit code 2).
  const std::vector<std::string> missing = MissingPrograms(inputs);
  if (!missing.empty() && !allow_missing_programs) throw Error(MissingProgramsText(missing));
  OutputFile out(output);
  FileSink sink(out);
  const uint32_t checksum = WritePackedImage(plan, sink);
  out.Patch32(plan.checksum_field, checksum);
  out.Commit();
}

}  // namespace stubtool
