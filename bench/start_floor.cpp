// The floors of starting the setup program and waiting for it:
//   start_floor process PROGRAM DIRECTORY   CreateProcessW
//   start_floor shell PROGRAM DIRECTORY     the stub's own start: a hidden
//                                           owner window and ShellExecuteExW
// Both pass the stub's silent command line and exit with 0, or the error.
#include "bench_program.h"
#include "system/last_error.h"
#include "system/run_process.h"
#include "system/zero_memory.h"

namespace {

const WCHAR kParameters[] = L"-install -silent ";

DWORD CreateProcessAndWait(LPCWSTR program, LPCWSTR directory) {
  WCHAR command_line[MAX_PATH * 2];
  wsprintfW(command_line, L"\"%s\" %s", program, kParameters);
  STARTUPINFOW startup;
  ZeroMemoryBytes(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, directory, &startup, &process))
    return LastErrorOrGeneric();
  CloseHandle(process.hThread);
  DWORD result = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 ? ERROR_SUCCESS : ERROR_TIMEOUT;
  CloseHandle(process.hProcess);
  return result;
}

DWORD Run() {
  int count = 0;
  LPWSTR* arguments = ProgramArguments(&count);
  if (arguments == nullptr || count != 3) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_INVALID_PARAMETER;
  DWORD exit_code = 0;
  if (SameText(arguments[1], L"process"))
    result = CreateProcessAndWait(arguments[2], arguments[3]);
  else if (SameText(arguments[1], L"shell"))  // the stub's silent setup run
    result = RunProcessAndWait(arguments[2], kParameters, arguments[3], SW_SHOWNORMAL, 1200000, &exit_code);
  LocalFree(arguments);
  return result;
}

}  // namespace

extern "C" void WINAPI BenchEntry() { ExitProcess(Run()); }
