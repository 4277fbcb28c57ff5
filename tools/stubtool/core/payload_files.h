// Writing extracted payload files into a directory without trusting what the
// directory already holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace stubtool {

struct PayloadFile {
  std::string name;  // a plain file name, already checked
  const uint8_t* data;
  uint32_t size;
};

// Creates `directory` if missing, then each file in it. A name that already
// exists there, whatever it is (file, link, FIFO, device), is refused and
// never opened. On any failure, the files and directories made are removed
// and the error names the file and the reason.
void WritePayloadFiles(const std::vector<PayloadFile>& files, const std::filesystem::path& directory);

}  // namespace stubtool
