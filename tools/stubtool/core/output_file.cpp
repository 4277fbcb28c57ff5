#include "core/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pe/little_endian.h"


namespace stubtool {
namespace {

std::string Reason() { return std::strerror(errno); }

// The one temporary file that exists at a time, for the signal handler:
// a directory descriptor and a short name in it, so that any output path
// works and a changed working directory does not matter.
volatile sig_atomic_t g_armed = 0;
int g_directory = -1;
char g_name[32];

void RemoveTemporaryAndDie(int signal_number) {
  if (g_armed) unlinkat(g_directory, g_name, 0);  // async-signal-safe
  if (signal_number == SIGBUS) {
    static const char kWhy[] = "stubtool: an input file shrank, or reading it failed, while it was mapped\n";
    ssize_t ignored = write(STDERR_FILENO, kWhy, sizeof(kWhy) - 1);
    (void)ignored;
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered on return: ends the process as the signal would have
}

// SIGBUS too: an input that shrinks while it is mapped faults on its next
// read, and the temporary file must not outlive that either.
const int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGBUS};

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

InterruptsHeld::InterruptsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool InterruptsHeld::Interrupted() const {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kInterrupts)
    if (sigismember(&pending, s) == 1 && sigismember(&old_, s) != 1) return true;
  return false;
}

void CatchSignals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  for (int s : kCaught) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup: keep ignoring
    struct sigaction action = {};
    action.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : kCaught) sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
}

namespace {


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
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
      throw Error("cannot write " + what + ": it is a symbolic link that cannot be followed: " + Reason());
    target = resolved;
    std::free(resolved);
  }
  bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw Error("cannot write " + what + ": " + Reason());
  if (exists && S_ISDIR(st.st_mode)) throw Error(what + " is a directory");
  if (exists && !S_ISREG(st.st_mode)) throw Error(what + " is not a regular file: only a regular file is replaced");
  target_name_ = target.filename().string();
  if (target_name_.empty() || target_name_ == "." || target_name_ == "..") throw Error(what + " is a directory");

  std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
  directory_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) throw Error("cannot write " + what + ": " + Reason());

  CatchSignals();
  {
    InterruptsHeld held;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      uint8_t random[6];
      if (getrandom(random, sizeof(random), 0) != (ssize_t)sizeof(random)) break;
      std::snprintf(temporary_name_, sizeof(temporary_name_), ".stubtool-%02x%02x%02x%02x%02x%02x", random[0],
                    random[1], random[2], random[3], random[4], random[5]);
      fd_ = openat(directory_, temporary_name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      std::string why = Reason();
      close(directory_);
      directory_ = -1;
      throw Error("cannot write " + what + ": " + why);
    }
    g_directory = directory_;
    std::memcpy(g_name, temporary_name_, sizeof(g_name));
    g_armed = 1;
  }

  // Replacing a file keeps who owns it and who may use it.
  bool kept = true;
  if (exists) {
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd_, st.st_uid, st.st_gid) != 0) kept = false;
    if (kept && fchmod(fd_, st.st_mode & 07777) != 0) kept = false;
  } else if (fchmod(fd_, new_mode & ~Umask() & 07777) != 0) {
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
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (directory_ < 0) return;
  if (!committed_) {
    InterruptsHeld held;
    unlinkat(directory_, temporary_name_, 0);
    g_armed = 0;
  }
  close(directory_);
  directory_ = -1;
}

void OutputFile::WriteRaw(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd_, data, size);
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
    size_t n = (size_t)std::min<uint64_t>(count, sizeof(zeros));
    Write(zeros, n);
    count -= n;
  }
}

void OutputFile::CopyRange(int fd, const uint8_t* mapped, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    loff_t from = (loff_t)done;
    ssize_t n = copy_file_range(fd, &from, fd_, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here: write the mapped bytes instead
    done += (uint64_t)n;
  }
  WriteRaw(mapped + done, size - done);
}


void OutputFile::Patch32(uint64_t offset, uint32_t value) {
  uint8_t field[4];
  WriteLe32(field, value);
  if (pwrite(fd_, field, sizeof(field), (off_t)offset) != (ssize_t)sizeof(field))
    throw Error("cannot write " + path_.string() + ": " + Reason());
}

void OutputFile::Commit() {
  // On disk before it takes the name: a crash never leaves a short installer.
  if (fsync(fd_) != 0) throw Error("cannot write " + path_.string() + ": " + Reason());
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) throw Error("cannot write " + path_.string() + ": " + Reason());
  InterruptsHeld held;
  if (renameat(directory_, temporary_name_, directory_, target_name_.c_str()) != 0)
    throw Error("cannot write " + path_.string() + ": " + Reason());
  committed_ = true;
  g_armed = 0;
  fsync(directory_);  // the new name on disk too; a failure here loses nothing written
}

}  // namespace stubtool
