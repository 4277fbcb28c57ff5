#include "system/run_process.h"

#include "system/last_error.h"
#include "system/scoped_handle.h"
#include "system/zero_memory.h"

HWND CreateOwnerWindow() {
  // Never shown: the style lacks WS_VISIBLE. The system's STATIC class needs
  // no window procedure or message loop of ours.
  return CreateWindowExW(0, L"STATIC", nullptr, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

bool ShellExecuteWithOwner(SHELLEXECUTEINFOW* info) {
  HWND own_window = nullptr;
  if (info->hwnd == nullptr) {
    own_window = CreateOwnerWindow();
    if (own_window == nullptr) return false;  // last error is the creation's
    info->hwnd = own_window;
  }
  BOOL started = ShellExecuteExW(info);
  DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (own_window != nullptr) DestroyWindow(own_window);
  SetLastError(error);
  return started != FALSE;
}

DWORD RunProcessAndWait(LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show_command,
                        DWORD time_limit, DWORD* exit_code) {
  SHELLEXECUTEINFOW info;
  ZeroMemoryBytes(&info, sizeof(info));
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show_command;

  if (!ShellExecuteWithOwner(&info)) return LastErrorOrGeneric();
  ScopedHandle process(info.hProcess);

  // Any end of the wait other than the program's own (time-out, a failed
  // wait, no handle at all) counts as a time-out; the program is left running.
  if (WaitForSingleObjectEx(process.Get(), time_limit, FALSE) != WAIT_OBJECT_0) return ERROR_TIMEOUT;
  if (exit_code == nullptr) return ERROR_SUCCESS;
  if (!GetExitCodeProcess(process.Get(), exit_code)) return LastErrorOrGeneric();
  return ERROR_SUCCESS;
}
