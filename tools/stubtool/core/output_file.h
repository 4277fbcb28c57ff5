// An output file written under a temporary name beside its final path and
// renamed over it only when complete: a failure, or SIGINT, SIGTERM or SIGHUP
// on the way, leaves nothing behind. Only a regular file is ever replaced;
// a symbolic link is followed, and its target replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace stubtool {

class OutputFile {
 public:
  // A file that exists keeps its owner, group and mode; a new one gets
  // `new_mode` less the umask.
  explicit OutputFile(const std::filesystem::path& path, mode_t new_mode = 0777);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size);
  void Write(const std::vector<uint8_t>& data) { Write(data.data(), data.size()); }
  void WriteZeros(uint64_t count);
  // Copies the first `size` bytes of the open file `fd`, mapped at `mapped`,
  // by the kernel where it can (sharing the blocks where the file system does).
  void CopyRange(int fd, const uint8_t* mapped, uint64_t size);
  // Overwrites a 32-bit field already written.
  void Patch32(uint64_t offset, uint32_t value);
  void Commit();

 private:
  void WriteRaw(const uint8_t* data, size_t size);
  // Closes and removes the temporary file unless committed.
  void Discard();

  std::filesystem::path path_;       // as the user named it, for messages
  std::string target_name_;          // the file replaced, in `directory_`
  UniqueFd directory_;
  char temporary_name_[32] = {};     // in `directory_`
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace stubtool
