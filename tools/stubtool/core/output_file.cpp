/*
 * Builds the output under a random temporary name in the final file's directory and renames it
 * over that file only in Commit. Discard, run by the destructor or on a failed constructor, closes
 * the temporary and unlinks it unless committed. Creating, arming, unlinking and renaming each
 * happen while an InterruptsHeld is in scope, and the temporary is given to ArmTemporaryFile and
 * DisarmTemporaryFile by directory and name. Patch32 writes at an offset without moving the
 * position, so it may follow any amount of sequential writing.
 */
#include "core/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/signals.h"
#include "pe/little_endian.h"

namespace stubtool {
namespace {

std::string Reason() { return std::strerror(errno); }

// The umask can only be read by setting it, so it is set to zero and put back at once.
mode_t Umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path, mode_t new_mode) : path_(path) {
  const std::string what = path.string();
  if (path.empty()) throw Error("the output file's name is empty");
  // A link is followed: the file it names is the one replaced, the link stays.
  std::filesystem::path target = path;
  struct stat st;
  // lstat looks at the name itself; realpath resolves every link, so the temporary is made beside
  // the file finally named, and rename replaces that file, not the link.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
      throw Error("cannot write " + what + ": it is a symbolic link that cannot be followed: " + Reason());
    target = resolved;
    std::free(resolved);
  }
  bool exists = stat(target.c_str(), &st) == 0;
  // ENOENT means a new file; any other failure to look it up is refused.
  if (!exists && errno != ENOENT) throw Error("cannot write " + what + ": " + Reason());
  if (exists && S_ISDIR(st.st_mode)) throw Error(what + " is a directory");
  if (exists && !S_ISREG(st.st_mode)) throw Error(what + " is not a regular file: only a regular file is replaced");
  target_name_ = target.filename().string();
  // A path such as "out/.." ends in "..", which cannot be renamed over.
  if (target_name_.empty() || target_name_ == "." || target_name_ == "..") throw Error(what + " is a directory");

  // "installer.exe" has an empty parent, so the current directory is opened.
  std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
  directory_.Reset(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.valid()) throw Error("cannot write " + what + ": " + Reason());

  CatchSignals();
  {
    InterruptsHeld held;
    // Six random bytes give twelve hex digits after ".stubtool-", 22 characters plus the
    // terminator in 32. O_EXCL makes a clash fail with EEXIST, which draws again, up to 100 times;
    // any other error stops.
    for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
      uint8_t random[6];
      if (getrandom(random, sizeof(random), 0) != (ssize_t)sizeof(random)) break;
      std::snprintf(temporary_name_, sizeof(temporary_name_), ".stubtool-%02x%02x%02x%02x%02x%02x", random[0],
                    random[1], random[2], random[3], random[4], random[5]);
      fd_.Reset(openat(directory_.get(), temporary_name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd_.valid() && errno != EEXIST) break;
    }
    if (!fd_.valid()) {
      std::string why = Reason();
      directory_.Reset();
      throw Error("cannot write " + what + ": " + why);
    }
    ArmTemporaryFile(directory_.get(), temporary_name_);
  }

  // Replacing a file keeps who owns it and who may use it.
  bool kept = true;
  if (exists) {
    // fchown runs only when the owner or group differs from the process's. It comes before fchmod
    // because a change of owner may clear set-id bits.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd_.get(), st.st_uid, st.st_gid) != 0)
      kept = false;
    if (kept && fchmod(fd_.get(), st.st_mode & 07777) != 0) kept = false;
  } else if (fchmod(fd_.get(), new_mode & ~Umask() & 07777) != 0) {
    kept = false;
  }
  if (!kept) {
    std::string why = Reason();
    Discard();
    throw Error("cannot write " + what + " with its owner, group and mode: " + why);
  }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  fd_.Reset();
  // An invalid directory means Discard already ran, so a second call does nothing.
  if (!directory_.valid()) return;
  if (!committed_) {
    InterruptsHeld held;
    unlinkat(directory_.get(), temporary_name_, 0);
    DisarmTemporaryFile();
  }
  directory_.Reset();
}

void OutputFile::WriteRaw(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    // The bytes of a mapped input that shrank since it was mapped fault.
    if (n < 0 && errno == EFAULT)
      throw Error("cannot write " + path_.string() + ": an input file shrank while it was being read");
    if (n <= 0) throw Error("cannot write " + path_.string() + ": " + Reason());
    data += n;
    size -= (size_t)n;
  }
}

void OutputFile::Write(const uint8_t* data, size_t size) { WriteRaw(data, size); }

void OutputFile::WriteZeros(uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    // For 10000 zeros the writes are 4096, 4096 and 1808 bytes.
    size_t n = (size_t)std::min<uint64_t>(count, sizeof(zeros));
    Write(zeros, n);
    count -= n;
  }
}

void OutputFile::CopyRange(int fd, const uint8_t* mapped, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // The input offset restarts at `done` on each call, while the output, given no offset,
    // continues from its own file position.
    loff_t from = (loff_t)done;
    ssize_t n = copy_file_range(fd, &from, fd_.get(), nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Whatever the kernel did not copy is written from the mapping, from `done` on.
    if (n <= 0) break;  // not supported here: write the mapped bytes instead
    done += (uint64_t)n;
  }
  WriteRaw(mapped + done, size - done);
}


void OutputFile::Patch32(uint64_t offset, uint32_t value) {
  uint8_t field[4];
  WriteLe32(field, value);
  if (pwrite(fd_.get(), field, sizeof(field), (off_t)offset) != (ssize_t)sizeof(field))
    throw Error("cannot write " + path_.string() + ": " + Reason());
}

void OutputFile::Commit() {
  // On disk before it takes the name: a crash never leaves a short installer.
  if (fsync(fd_.get()) != 0) throw Error("cannot write " + path_.string() + ": " + Reason());
  // close can report a write error held back until then.
  if (!fd_.Close()) throw Error("cannot write " + path_.string() + ": " + Reason());
  InterruptsHeld held;
  // Both names are in one directory, so the rename replaces the target in one step.
  if (renameat(directory_.get(), temporary_name_, directory_.get(), target_name_.c_str()) != 0)
    throw Error("cannot write " + path_.string() + ": " + Reason());
  committed_ = true;
  DisarmTemporaryFile();
  fsync(directory_.get());  // the new name on disk too; a failure here loses nothing written
}

}  // namespace stubtool
