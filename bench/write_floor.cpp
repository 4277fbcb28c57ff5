// The floor of writing a payload out: maps SOURCE and writes consecutive
// slices of it, one file per SIZE, each with one CreateFileA, one WriteFile
// and one CloseHandle, into the fresh directory TARGET.
//   write_floor SOURCE TARGET SIZE...
// Prints "write_us N": the microseconds from opening SOURCE to the last
// close, measured inside, so that no process start is counted twice when
// this floor is added to a start floor. Exits with 0, or the error.
#include "bench_program.h"
#include "last_error.h"
#include "scoped_handle.h"

namespace {

DWORD WriteSlices(LPCWSTR source, LPCWSTR target, LPWSTR* sizes, int count) {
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
  for (int i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    DWORD size = ParseDecimal(sizes[i]);
    if (size == (DWORD)-1 || offset + size > (ULONGLONG)file_size.QuadPart) {
      result = ERROR_INVALID_PARAMETER;
      break;
    }
    char name[16];
    wsprintfA(name, "f%04d", i);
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
  if (arguments == nullptr || count < 3) return ERROR_INVALID_PARAMETER;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  DWORD result = WriteSlices(arguments[1], arguments[2], arguments + 3, count - 2);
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
