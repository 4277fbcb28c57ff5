// A read-only mapping of a whole input file: only the pages looked at are read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace stubtool {

class MappedInput {
 public:
  // `read_ahead` asks for every page at once, for a file read whole.
  explicit MappedInput(const std::filesystem::path& path, bool read_ahead = false);
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }
  mode_t mode() const { return mode_; }
  std::string what() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  mode_t mode_ = 0;
};

}  // namespace stubtool
