// A DLL planted beside a program, named like a system DLL that a program
// showing windows loads by name. If it is ever loaded, it leaves a marker
// file at the path in PLANTED_DLL_MARKER.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"PLANTED_DLL_MARKER", path, MAX_PATH) > 0) {
      HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
  }
  return FALSE;  // and refuse to stay: the real DLL is loaded in its place
}
