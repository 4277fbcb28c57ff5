#include "tag/mapped_file.h"

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(LPCWSTR path) {
  Close();
  file_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;

  // Readers bound every offset by the view's length, so it must be known; a
  // file too large for the address space cannot be mapped whole anyway.
  LARGE_INTEGER file_size;
  if (!GetFileSizeEx(file_, &file_size) || file_size.QuadPart < 0 ||
      (unsigned long long)file_size.QuadPart > (size_t)-1) {
    Close();
    return false;
  }

  mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping_ == nullptr) {
    Close();
    return false;
  }
  view_ = static_cast<const BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
  if (view_ == nullptr) {
    Close();
    return false;
  }
  size_ = (size_t)file_size.QuadPart;
  return true;
}

void MappedFile::Close() {
  if (view_ != nullptr) {
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (mapping_ != nullptr) {
    CloseHandle(mapping_);
    mapping_ = nullptr;
  }
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  size_ = 0;
}
