// Keeps a window open in the Wine session for a whole benchmark, as a real
// Windows session always has its desktop: Wine starts its desktop process
// for the first window of an empty session and ends it with the session.
//   resident_desktop          makes the window, then waits until stopped
//   resident_desktop ready    waits (up to 30 s) until the window is made
//   resident_desktop stop     tells the resident one to end
#include "bench_program.h"
#include "system/last_error.h"

namespace {

const WCHAR kReady[] = L"exestub-bench-desktop-ready";
const WCHAR kStop[] = L"exestub-bench-desktop-stop";

DWORD Stay() {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStop);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReady);
  if (stop == nullptr || ready == nullptr) return LastErrorOrGeneric();
  HWND window = CreateWindowExW(0, L"STATIC", L"exestub benchmark desktop", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return LastErrorOrGeneric();
  SetEvent(ready);
  // Serve the window's messages until told to stop.
  while (MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  DestroyWindow(window);
  return ERROR_SUCCESS;
}

DWORD Signal(LPCWSTR name, bool wait) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
  if (event == nullptr) return LastErrorOrGeneric();
  if (!wait) return SetEvent(event) ? ERROR_SUCCESS : LastErrorOrGeneric();
  return WaitForSingleObject(event, 30000) == WAIT_OBJECT_0 ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD Run() {
  int count = 0;
  LPWSTR* arguments = ProgramArguments(&count);
  if (arguments == nullptr) return LastErrorOrGeneric();
  DWORD result = ERROR_INVALID_PARAMETER;
  if (count == 0)
    result = Stay();
  else if (count == 1 && SameText(arguments[1], L"ready"))
    result = Signal(kReady, true);
  else if (count == 1 && SameText(arguments[1], L"stop"))
    result = Signal(kStop, false);
  LocalFree(arguments);
  return result;
}

}  // namespace

extern "C" void WINAPI BenchEntry() { ExitProcess(Run()); }
