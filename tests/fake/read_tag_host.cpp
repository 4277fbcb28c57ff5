// Reads a real file's installer tag through the stub's own reader, compiled
// for the host against the fake platform: prints the tag, or exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fake/fake_win32.h"
#include "tag/installer_tag.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fake::Reset();
  fake::AddFile(u"C:\\installer.exe", bytes);
  char* tag = ReadInstallerTagFromFile(fake::W(u"C:\\installer.exe"));
  if (tag == nullptr) return 1;
  std::printf("%s\n", tag);
  ReleaseInstallerTag(tag);
  return 0;
}
