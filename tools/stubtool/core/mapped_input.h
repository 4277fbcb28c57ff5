// A read-only mapping of a whole input file: only the pages looked at are read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"

namespace stubtool {

class MappedInput {
 public:
  // Throws Error naming the file when it cannot be opened or mapped, or is
  // not a regular file. A FIFO is refused, never waited on.
  //
  // `read_ahead` asks for every page at once, for a file read whole. The
  // file stays open, for fd().
  explicit MappedInput(const std::filesystem::path& path, bool read_ahead = false);
  // `name` directly inside the open `directory`, a symbolic link not
  // followed. The file is closed once mapped (fd() is -1): the mapping alone
  // keeps it, so that many mapped files hold no descriptors.
  MappedInput(int directory, const std::string& name);
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  // What fstat said of the file when it was mapped.
  const struct stat& status() const { return status_; }
  mode_t mode() const { return status_.st_mode & 07777; }
  std::string what() const { return what_; }

 private:
  // Maps the regular file open at `fd_`, or throws.
  void Map(int flags);

  std::string what_;
  UniqueFd fd_;
  struct stat status_ = {};
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace stubtool
