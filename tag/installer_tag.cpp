#include "tag/installer_tag.h"

#include "tag/installer_tag_format.h"

bool ReadInstallerTag(const MappedFile& file, char* buffer, int32_t* count) {
  if (count == nullptr || !file.IsOpen()) return false;
  tag::StoredTag found;
  if (tag::ReadTag(file.view(), file.size(), &found) != tag::TagRead::kUsable) return false;
  if (buffer == nullptr) {
    *count = (int32_t)(found.length + 1);
    return true;
  }
  if (*count < (int32_t)(found.length + 1)) return false;
  for (uint32_t i = 0; i < found.length; ++i) buffer[i] = (char)found.bytes[i];
  buffer[found.length] = '\0';
  return true;
}

char* CopyInstallerTag(const MappedFile& file) {
  // One reading of the tag, straight into a buffer of its size: the stub's
  // code section has no room for a query and a copy.
  tag::StoredTag found;
  if (!file.IsOpen() || tag::ReadTag(file.view(), file.size(), &found) != tag::TagRead::kUsable) return nullptr;
  char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, (SIZE_T)found.length + 1));
  if (buffer == nullptr) return nullptr;
  for (uint32_t i = 0; i < found.length; ++i) buffer[i] = (char)found.bytes[i];
  buffer[found.length] = '\0';
  return buffer;
}

__attribute__((noinline)) char* ReadInstallerTagFromFile(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  MappedFile file;
  if (!file.Open(path)) return nullptr;
  return CopyInstallerTag(file);  // the file closes when it leaves scope
}

void ReleaseInstallerTag(char* tag) {
  if (tag != nullptr) HeapFree(GetProcessHeap(), 0, tag);
}
