// stubtool's PE and resource parsers on arbitrary bytes, the layout rules
// pack applies, and the resource section they would write: every failure
// must be a clean Error.
#include <cstdint>
#include <vector>

#include "core/pe_file.h"
#include "core/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::vector<uint8_t> exact(data, data + size);
    stubtool::PeFile pe(exact.data(), exact.size(), "input");
    pe::CheckLayout(pe.data(), pe.size(), pe.headers());
    std::vector<stubtool::Resource> resources = stubtool::ReadResources(pe);
    stubtool::ResourceLayout layout = stubtool::LayOutResources(resources, 0x4000);
    if (layout.head.size() > layout.size) __builtin_trap();
  } catch (const stubtool::Error&) {
  }
  return 0;
}
