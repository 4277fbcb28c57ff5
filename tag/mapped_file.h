#pragma once

#include "win32.h"

// Read-only view of a whole file, at file offsets. The file is opened with
// read sharing only, so its bytes cannot change while the view exists.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Releases any earlier file, then maps `path`. False leaves it closed.
  bool Open(LPCWSTR path);
  // Releases the view, the mapping and the file, in that order.
  void Close();

  bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
  HANDLE file() const { return file_; }
  HANDLE mapping() const { return mapping_; }
  const BYTE* view() const { return view_; }
  // The view's length: the file's size when it was opened.
  size_t size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const BYTE* view_ = nullptr;
  size_t size_ = 0;
};
