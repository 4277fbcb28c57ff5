// The process starts here; no C runtime is linked into the stub.
#include "stubs/exestub/command_line.h"
#include "system/dll_search.h"
#include "stubs/exestub/install_sequence.h"
#include "system/zero_memory.h"

extern "C" void WINAPI StubEntryPoint() {
  // Before anything can load a DLL: none from the download folder.
  RestrictDllSearch();

  STARTUPINFOW startup;
  ZeroMemoryBytes(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;

  int result = wWinMain(GetModuleHandleW(nullptr), nullptr, SkipProgramName(GetCommandLineW()), show);
  // All 32 bits reach the parent: a negative setup exit code passes through.
  ExitProcess((UINT)result);
}
