#include "core/payload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace stubtool {
namespace {

namespace fs = std::filesystem;

// What one extraction made, taken back unless kept.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    for (const std::string& name : files_) unlinkat(directory_.get(), name.c_str(), 0);
    directory_.Reset();
    for (auto d = directories_.rbegin(); d != directories_.rend(); ++d) rmdir(d->c_str());
  }

  // Each directory made, outermost first.
  void AddDirectory(const fs::path& made) { directories_.push_back(made); }
  // The directory the files go in, open.
  void SetDirectory(UniqueFd directory) { directory_ = std::move(directory); }
  int directory() const { return directory_.get(); }
  // A file made in it.
  void AddFile(const std::string& name) { files_.push_back(name); }
  void Keep() { kept_ = true; }

 private:
  std::vector<fs::path> directories_;
  UniqueFd directory_;
  std::vector<std::string> files_;
  bool kept_ = false;
};

std::string Reason(int error) { return std::strerror(error); }

// An interrupted extraction takes back what it made (Made, destroyed first),
// then the held signal ends the process as it would have.
void ThrowIfInterrupted(const InterruptsHeld& interrupts, const fs::path& directory) {
  if (interrupts.Interrupted()) throw Error("extracting into " + directory.string() + " was interrupted");
}

// Large files are written in pieces, so that an interruption is seen soon.
constexpr size_t kWriteChunk = 16 << 20;

}  // namespace

void WritePayloadFiles(const std::vector<PayloadFile>& files, const fs::path& directory) {
  InterruptsHeld interrupts;  // before Made: released after it has cleaned up
  Made made;
  // The missing directories, outermost first.
  std::vector<fs::path> missing;
  fs::path start = directory;
  if (!start.has_filename() && start.has_relative_path()) start = start.parent_path();  // "out/"
  for (fs::path d = start; !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (lstat(d.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw Error("cannot create " + directory.string() + ": " + Reason(errno));
    missing.insert(missing.begin(), d);
    if (d == d.parent_path()) break;
  }
  for (const fs::path& d : missing) {
    if (mkdir(d.c_str(), 0777) != 0) throw Error("cannot create " + d.string() + ": " + Reason(errno));
    made.AddDirectory(d);
  }
  made.SetDirectory(UniqueFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (made.directory() < 0) throw Error("cannot write into " + directory.string() + ": " + Reason(errno));

  for (const PayloadFile& file : files) {
    const std::string what = (directory / file.name).string();
    // A new file only: an existing link, FIFO or device is never opened.
    UniqueFd fd(openat(made.directory(), file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno == EEXIST) throw Error(what + " already exists: extract into a new or empty directory");
    if (!fd.valid()) throw Error("cannot write " + what + ": " + Reason(errno));
    made.AddFile(file.name);
    const uint8_t* data = file.data;
    size_t left = file.size;
    while (left > 0) {
      ThrowIfInterrupted(interrupts, directory);
      ssize_t n = write(fd.get(), data, std::min(left, kWriteChunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = n < 0 ? errno : ENOSPC;
        // The installer's mapped bytes fault once the file is cut short.
        if (error == EFAULT) throw Error("cannot write " + what + ": the installer shrank while it was being read");
        throw Error("cannot write " + what + ": " + Reason(error));
      }
      data += n;
      left -= (size_t)n;
    }
    if (!fd.Close()) throw Error("cannot write " + what + ": " + Reason(errno));
    ThrowIfInterrupted(interrupts, directory);
  }
  made.Keep();
}

}  // namespace stubtool
