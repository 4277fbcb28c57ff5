// The server's reading of a raw request target: never a name that leaves
// the directory or names a hidden file, and a decoded tag no longer than
// what was sent.
#include <cstdint>
#include <string>

#include "serve/serve_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  stubtool::RequestTarget got = stubtool::ParseTarget(target);
  if (got.kind == stubtool::RequestTarget::kFile) {
    if (got.name.empty() || got.name[0] == '.') __builtin_trap();
    if (got.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) __builtin_trap();
    if (got.tag.size() > size) __builtin_trap();
  }
  std::string decoded;
  if (stubtool::PercentDecode(target, &decoded) && decoded.size() > size) __builtin_trap();
  stubtool::IfNoneMatchMatches(target, "\"a-b\"");
  return 0;
}
