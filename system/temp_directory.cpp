/*
 * Returns the temporary directory path, using GetTempPath2W when the kernel exports it and
 * GetTempPathW otherwise.
 */
#include "system/temp_directory.h"

#include "system/kernel_function.h"

DWORD GetTempDirectory(DWORD size, LPWSTR buffer) {
  typedef DWORD(WINAPI * GetTempPath2WFunction)(DWORD, LPWSTR);
  GetTempPath2WFunction get_temp_path2 = KernelFunction<GetTempPath2WFunction>("GetTempPath2W");
  return get_temp_path2 != nullptr ? get_temp_path2(size, buffer) : GetTempPathW(size, buffer);
}
