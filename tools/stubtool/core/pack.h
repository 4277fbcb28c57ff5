#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace stubtool {

// Writes a copy of `stub` that carries each input file (or each file of an
// input directory, by name in byte order) as one payload record, RT_RCDATA
// 1000 onwards, in the order given. Refuses a product without the programs
// the stub runs unless `allow_missing_programs`.
void Pack(const std::filesystem::path& stub, const std::vector<std::filesystem::path>& inputs,
          const std::filesystem::path& output, bool allow_missing_programs = false);

}  // namespace stubtool
