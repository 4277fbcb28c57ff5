#pragma once

#include <filesystem>
#include <ostream>

namespace stubtool {

// Prints the resources, payload records, signature and tag of `file`.
void Show(const std::filesystem::path& file, std::ostream& out);

// Writes the payload records of `file` into `directory`, as the stub would.
// Returns the number of files written.
size_t Extract(const std::filesystem::path& file, const std::filesystem::path& directory);

}  // namespace stubtool
