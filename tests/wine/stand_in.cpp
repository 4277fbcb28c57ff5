// Stands in for the setup and updater programs in Wine tests. Copies of it
// are carried under their names; each run appends one line to the file named
// by STANDIN_LOG and exits with the code in STANDIN_EXIT_<name>, where <name>
// is its file name without ".exe". When STANDIN_HOLD is <name>, it sets the
// event "standin-started" and waits for "standin-release" before it ends.
//
// Log line fields, separated by U+FFFF (which no ANSI text widens to): name, command line, arguments after
// the program name, working directory, show command (-1 when none was given),
// process id, then each argument as CommandLineToArgvW splits it.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include "stubs/exestub/command_line.h"

namespace {

std::wstring Environment(const std::wstring& name) {
  wchar_t value[512] = {};
  DWORD n = GetEnvironmentVariableW(name.c_str(), value, 512);
  return n > 0 && n < 512 ? value : L"";
}

std::wstring OwnName() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L'\\') + 1);
  return name.substr(0, name.size() - 4);
}

void AppendLog(const std::wstring& line) {
  std::wstring log = Environment(L"STANDIN_LOG");
  if (log.empty()) return;
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), (DWORD)(line.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  const std::wstring name = OwnName();
  const wchar_t sep = 0xFFFF;

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;
  wchar_t directory[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, directory);
  std::wstring full = GetCommandLineW();
  std::wstring copy = full;

  std::wstring line = name + sep + full + sep + SkipProgramName(&copy[0]) + sep + directory + sep +
                      std::to_wstring(show) + sep + std::to_wstring(GetCurrentProcessId());
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(full.c_str(), &argc)) {
    for (int i = 1; i < argc; ++i) line += sep + std::wstring(argv[i]);
    LocalFree(argv);
  }
  AppendLog(line + L"\n");

  if (Environment(L"STANDIN_HOLD") == name) {
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"standin-started");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"standin-release");
    SetEvent(started);
    WaitForSingleObject(release, 60000);  // a bound, should the test never release it
    CloseHandle(started);
    CloseHandle(release);
  }
  // Signed or hexadecimal: "-5" and "0x80070005" both give all 32 bits.
  return (int)(DWORD)wcstoll(Environment(L"STANDIN_EXIT_" + name).c_str(), nullptr, 0);
}
