#include "system/delete_directory_tree.h"

#include "system/zero_memory.h"

bool DeleteDirectoryTree(LPCWSTR path) {
  if (path == nullptr || path[0] == L'\0') return false;
  int length = lstrlenW(path);
  if (length >= MAX_PATH) return false;
  // A trailing backslash would make the shell act on the directory's
  // contents or a drive root; only backslash counts.
  if (path[length - 1] == L'\\') return false;

  // SHFileOperationW takes a list of names ended by an empty one.
  WCHAR from[MAX_PATH + 1];
  ZeroMemoryBytes(from, sizeof(from));
  lstrcpynW(from, path, MAX_PATH);
  from[length + 1] = L'\0';

  SHFILEOPSTRUCTW operation;
  ZeroMemoryBytes(&operation, sizeof(operation));
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.pTo = nullptr;
  // No progress window, no questions, no error boxes; no recycle bin.
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  return SHFileOperationW(&operation) == 0;
}
