/*
 * Opens the input read-only without blocking and maps it whole, private and read-only. Both
 * constructors reach Map, which uses fstat to reject anything but a regular file and records the
 * status and size. The destructor unmaps. An empty file is never mapped, so data() stays null with
 * size() 0.
 */
#include "core/mapped_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace stubtool {
namespace {

std::string Reason() { return std::strerror(errno); }

// Without blocking: a FIFO given as the file must be refused, not waited on.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

MappedInput::MappedInput(const std::filesystem::path& path, bool read_ahead) : what_(path.string()) {
  fd_.Reset(open(path.c_str(), kOpenFlags));
  if (!fd_.valid()) {
    std::string why = Reason();
    // A socket cannot be opened at all: say what it is rather than ENXIO.
    struct stat st;
    // stat follows links, and runs only after open failed, so an existing non-regular target gets
    // that message instead of the raw errno text.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(what_ + " is not a regular file");
    throw Error("cannot read " + what_ + ": " + why);
  }
  Map(read_ahead ? MAP_POPULATE : 0);
}

MappedInput::MappedInput(int directory, const std::string& name) : what_(name) {
  fd_.Reset(openat(directory, name.c_str(), kOpenFlags | O_NOFOLLOW));
  if (!fd_.valid()) throw Error("cannot read " + what_ + ": " + Reason());
  Map(0);
  // The mapping stays valid after the descriptor closes.
  fd_.Reset();
}

void MappedInput::Map(int flags) {
  if (fstat(fd_.get(), &status_) != 0) throw Error("cannot read " + what_ + ": " + Reason());
  if (!S_ISREG(status_.st_mode))
    throw Error(what_ + (S_ISDIR(status_.st_mode) ? " is a directory" : " is not a regular file"));
  size_ = (size_t)status_.st_size;
  // mmap refuses a length of zero, so an empty file skips it.
  if (size_ == 0) return;
  void* view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | flags, fd_.get(), 0);
  if (view == MAP_FAILED) throw Error("cannot read " + what_ + ": " + Reason());
  data_ = static_cast<const uint8_t*>(view);
}

MappedInput::~MappedInput() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace stubtool
