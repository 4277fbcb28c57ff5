// The installer tag reader's whole chain on arbitrary file bytes: the stub's
// ReadInstallerTagFromFile over the fake platform (an exactly sized view),
// and the location functions on an exactly sized copy.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake/fake_win32.h"
#include "tag/installer_tag.h"
#include "tag/installer_tag_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  const uint8_t* tag = nullptr;
  uint32_t length = 0;
  if (tag::FindTagRecord(exact.data(), exact.size(), &tag, &length)) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < length; ++i) sink ^= tag[i];
    (void)sink;
  }

  fake::Reset();
  fake::AddFile(u"C:\\installer.exe", std::string(reinterpret_cast<const char*>(data), size));
  char* found = ReadInstallerTagFromFile(fake::W(u"C:\\installer.exe"));
  if (found != nullptr) {
    // A tag handed out is never unsafe to quote; checked here without the
    // reader's own helper.
    if (std::strpbrk(found, " \"") != nullptr) __builtin_trap();
    ReleaseInstallerTag(found);
  }
  if (fake::OpenHandles() != 0 || fake::MappedViews() != 0 || fake::HeapBlocks() != 0) __builtin_trap();
  return 0;
}
