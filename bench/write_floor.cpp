// The floor of writing a payload out: maps SOURCE and writes consecutive
// slices of it into the fresh directory TARGET, one file per line of LIST
// ("SIZE NAME", the payload's own names and sizes in its order), each with one
// CreateFileA, one WriteFile and one CloseHandle, as the stub writes a record.
//   write_floor SOURCE TARGET LIST
// Prints "write_us N": the microseconds from opening SOURCE to the last
// close, measured inside, so that no process start is counted twice when
// this floor is added to a start floor. Exits with 0, or the error.
#include "bench_program.h"
#include "system/last_error.h"
#include "system/scoped_handle.h"

namespace {

// The list, read whole and cut into lines in place.
char* ReadList(LPCWSTR path, DWORD* size) {
  ScopedFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return nullptr;
  *size = GetFileSize(file.Get(), nullptr);
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, *size + 1));
  DWORD read = 0;
  if (text == nullptr || !ReadFile(file.Get(), text, *size, &read, nullptr) || read != *size) return nullptr;
  text[*size] = '\0';
  for (DWORD i = 0; i < *size; ++i)
    if (text[i] == '\n' || text[i] == ' ') text[i] = '\0';
  return text;
}

DWORD WriteSlices(LPCWSTR source, LPCWSTR target, const char* list, DWORD list_size) {
  ScopedFile file(CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return LastErrorOrGeneric();
  LARGE_INTEGER file_size;
  if (!GetFileSizeEx(file.Get(), &file_size)) return LastErrorOrGeneric();
  ScopedHandle mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.IsValid()) return LastErrorOrGeneric();
  const BYTE* view = static_cast<const BYTE*>(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
  DWORD result = view == nullptr ? LastErrorOrGeneric() : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS && !CreateDirectoryW(target, nullptr)) result = LastErrorOrGeneric();
  if (result == ERROR_SUCCESS && !SetCurrentDirectoryW(target)) result = LastErrorOrGeneric();
  ULONGLONG offset = 0;
  for (const char* p = list; result == ERROR_SUCCESS && p < list + list_size;) {
    const char* size_text = p;
    p += lstrlenA(p) + 1;
    const char* name = p;
    p += lstrlenA(p) + 1;
    DWORD size = 0;
    for (const char* d = size_text; *d >= '0' && *d <= '9'; ++d) size = size * 10 + (DWORD)(*d - '0');
    if (*name == '\0' || offset + size > (ULONGLONG)file_size.QuadPart) {
      result = ERROR_INVALID_DATA;
      break;
    }
    HANDLE out = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      result = LastErrorOrGeneric();
      break;
    }
    DWORD written = 0;
    if (!WriteFile(out, view + offset, size, &written, nullptr)) result = LastErrorOrGeneric();
    CloseHandle(out);
    offset += size;
  }
  if (view != nullptr) UnmapViewOfFile(view);
  return result;
}

DWORD Run() {
  int count = 0;
  LPWSTR* arguments = ProgramArguments(&count);
  if (arguments == nullptr || count != 3) return ERROR_INVALID_PARAMETER;
  DWORD list_size = 0;
  const char* list = ReadList(arguments[3], &list_size);
  if (list == nullptr) return LastErrorOrGeneric();
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  DWORD result = WriteSlices(arguments[1], arguments[2], list, list_size);
  QueryPerformanceCounter(&end);
  LocalFree(arguments);
  if (result != ERROR_SUCCESS) return result;
  char line[64];
  wsprintfA(line, "write_us %lu",
            (unsigned long)((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart));
  PrintLine(line);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" void WINAPI BenchEntry() { ExitProcess(Run()); }
