#include "core/mapped_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace stubtool {

MappedInput::MappedInput(const std::filesystem::path& path, bool read_ahead) : path_(path) {
  // Without blocking: a FIFO given as the file must be refused, not waited on.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    std::string why = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    // A socket cannot be opened at all: say what it is rather than ENXIO.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(path.string() + " is not a regular file");
    throw Error("cannot read " + path.string() + ": " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd_);
    throw Error(path.string() + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"));
  }
  size_ = (size_t)st.st_size;
  mode_ = st.st_mode & 07777;
  if (size_ > 0) {
    void* view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | (read_ahead ? MAP_POPULATE : 0), fd_, 0);
    if (view == MAP_FAILED) {
      std::string why = std::strerror(errno);
      close(fd_);
      throw Error("cannot read " + path.string() + ": " + why);
    }
    data_ = static_cast<const uint8_t*>(view);
  }
}

MappedInput::~MappedInput() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace stubtool
