// An output file written under a temporary name beside its final path and
// renamed over it only when complete: a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "error.h"

namespace stubtool {

class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size);
  void Write(const std::vector<uint8_t>& data) { Write(data.data(), data.size()); }
  void WriteZeros(uint64_t count);
  // Copies the first `size` bytes of the open file `fd`, mapped at `mapped`,
  // by the kernel where it can (sharing the blocks where the file system does).
  void CopyRange(int fd, const uint8_t* mapped, uint64_t size);
  void set_mode(unsigned mode);
  // Overwrites a 32-bit field already written.
  void Patch32(uint64_t offset, uint32_t value);
  void Commit();

 private:
  void WriteRaw(const uint8_t* data, size_t size);

  std::filesystem::path path_, temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace stubtool
