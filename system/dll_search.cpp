#include "system/dll_search.h"

#include "system/kernel_function.h"

void RestrictDllSearch() {
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
  SetDefaultDllDirectoriesFunction set_default =
      KernelFunction<SetDefaultDllDirectoriesFunction>("SetDefaultDllDirectories");
  if (set_default != nullptr && set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  // Systems without it: at least take the current directory out of the search.
  SetDllDirectoryW(L"");
}
