#include "stubs/exestub/install_sequence.h"

#include "system/compare_string_prefix.h"
#include "system/delete_directory_tree.h"
#include "payload/extract_payload.h"
#include "payload/product_programs.h"
#include "stubs/exestub/failure_report.h"
#include "system/format_text.h"
#include "tag/installer_tag.h"
#include "system/last_error.h"
#include "system/run_process.h"
#include "system/temp_directory.h"
#include "system/work_directory_security.h"
#include "system/zero_memory.h"

namespace {

const WCHAR kSilentSwitch[] = L"-au";
const WCHAR kWorkDirectoryPrefix[] = L"zis";
const WCHAR kSetupFileName[] = L"" EXESTUB_SETUP_PROGRAM;
const WCHAR kUpdaterFileName[] = L"" EXESTUB_UPDATER_PROGRAM;

const DWORD kSetupTimeLimitInteractive = 2400000;
const DWORD kSetupTimeLimitSilent = 1200000;
const DWORD kUpdaterTimeLimit = 60000;
const DWORD kCancelError = 0x8042001C;

const DWORD kCommandLineCapacity = 65536;
const DWORD kPathCapacity = MAX_PATH + 1;

// Every buffer of one run; zero-filled before use.
struct InstallRun {
  HINSTANCE instance;
  bool silent;
  LPCWSTR pass_through;
  WCHAR own_path[MAX_PATH];
  WCHAR temp_directory[MAX_PATH];
  WCHAR work_directory[kPathCapacity];
  WCHAR setup_path[kPathCapacity];
  WCHAR updater_path[kPathCapacity];
  WCHAR command_line[kCommandLineCapacity];
};

// How steps after the work directory's creation end. A failure removes the
// work directory; `report` false ends the run without the failure report.
struct Outcome {
  bool succeeded;
  DWORD error;
  bool report;
};

Outcome Succeeded() { return {true, ERROR_SUCCESS, false}; }
Outcome Failed(DWORD error, bool report = true) { return {false, error, report}; }

bool IsPathLength(DWORD length) { return length >= 1 && length < MAX_PATH; }
bool IsCommandLineLength(DWORD length) { return length >= 1 && length < kCommandLineCapacity - 1; }

DWORD FormatCommandLine(InstallRun* run, LPCWSTR format, const DWORD_PTR* arguments) {
  return FormatText(run->command_line, kCommandLineCapacity, format, arguments);
}

DWORD FormatPath(LPWSTR buffer, LPCWSTR directory, LPCWSTR file_name) {
  const DWORD_PTR arguments[] = {(DWORD_PTR)directory, (DWORD_PTR)file_name};
  return FormatText(buffer, kPathCapacity, L"%1!s!\\%2!s!", arguments);
}

// Own path, temporary directory, the work directory's name and its
// creation. Nothing of the run's own exists when these fail.
DWORD CreateWorkDirectory(InstallRun* run) {
  DWORD length = GetModuleFileNameW(run->instance, run->own_path, MAX_PATH);
  if (length == 0) return LastErrorOrGeneric();
  // A truncated path would name some other file.
  if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;

  length = GetTempDirectory(MAX_PATH, run->temp_directory);
  if (length == 0) return LastErrorOrGeneric();
  // A larger result is the size needed; the buffer was left unfilled.
  if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;

  const DWORD_PTR arguments[] = {(DWORD_PTR)run->temp_directory, (DWORD_PTR)kWorkDirectoryPrefix,
                                 GetTickCount()};
  if (!IsPathLength(FormatText(run->work_directory, kPathCapacity, L"%1!s!%2!s!%3!x!", arguments)))
    return ERROR_BAD_PATHNAME;

  // An existing directory of that name fails here and is never reused: one
  // planted in advance would keep its own permissions.
  SECURITY_ATTRIBUTES security;
  InitializeWorkDirectorySecurity(&security);
  int created = SHCreateDirectoryExW(nullptr, run->work_directory, &security);
  if (created != ERROR_SUCCESS) return LastErrorOr((DWORD)created);
  return ERROR_SUCCESS;
}

// Formats the command line from `with_tag`, whose second insert is the
// installer tag, or from `without_tag` when the stub carries no usable tag;
// `first` is the first insert of both.
DWORD FormatWithTag(InstallRun* run, LPCWSTR with_tag, LPCWSTR without_tag, DWORD_PTR first) {
  ScopedInstallerTag tag(ReadInstallerTagFromFile(run->own_path));
  const DWORD_PTR arguments[] = {first, (DWORD_PTR)tag.Get()};
  return FormatCommandLine(run, tag.IsValid() ? with_tag : without_tag, arguments);
}

// Tells the updater program that the setup start was cancelled.
Outcome ReportCancel(InstallRun* run) {
  const DWORD_PTR arguments[] = {kCancelError};
  LPCWSTR without_tag = L"-call -extra error=%1!d!";
  // A tag too long for the line must not cost the report itself.
  if (!IsCommandLineLength(FormatWithTag(run, L"-call -extra \"error=%1!d!&%2!hs!\"", without_tag, kCancelError)))
    FormatCommandLine(run, without_tag, arguments);
  DWORD code = RunProcessAndWait(run->updater_path, run->command_line, run->work_directory,
                                 SW_SHOWNORMAL, INFINITE, nullptr);
  return Failed(ERROR_CANCELLED, code != ERROR_SUCCESS);
}

// Hands over to the updater program, which takes over the work directory.
Outcome HandOver(InstallRun* run) {
  DWORD code = RunProcessAndWait(run->updater_path, L"-trampoline -restart_ieuser",
                                 run->work_directory, SW_HIDE, kUpdaterTimeLimit, nullptr);
  if (code != ERROR_SUCCESS && code != ERROR_TIMEOUT) return Failed(code);

  DWORD length = FormatWithTag(run, L"-trampoline -t \"%1!s!\" -extra \"%2!hs!\"", L"-trampoline -t \"%1!s!\"",
                               (DWORD_PTR)run->work_directory);
  if (!IsCommandLineLength(length)) return Failed(ERROR_INVALID_DATA);

  code = RunProcessAndWait(run->updater_path, run->command_line, run->work_directory,
                           SW_SHOWNORMAL, kUpdaterTimeLimit, nullptr);
  if (code == ERROR_SUCCESS || code == ERROR_TIMEOUT) return Succeeded();
  return Failed(code);
}

DWORD FormatSetupCommandLine(InstallRun* run) {
  if (run->silent) {
    const DWORD_PTR arguments[] = {(DWORD_PTR)run->pass_through};
    return FormatCommandLine(run, L"-install -silent  %1!s!", arguments);
  }
  return FormatWithTag(run, L"-install -extra \"%2!hs!\"", L"-install ", 0);
}

// Extraction, the setup run and what follows it, with the work directory
// in place.
Outcome Install(InstallRun* run) {
  HRESULT extracted = ExtractPayload(run->own_path, run->work_directory);
  if (FAILED(extracted)) {
    // The exit code keeps the low 16 bits; a failure must not read as 0.
    DWORD error = (DWORD)extracted & 0xFFFF;
    return Failed(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
  }

  if (!IsPathLength(FormatPath(run->setup_path, run->work_directory, kSetupFileName)) ||
      !IsPathLength(FormatPath(run->updater_path, run->work_directory, kUpdaterFileName)))
    return Failed(ERROR_BAD_PATHNAME);

  if (!IsCommandLineLength(FormatSetupCommandLine(run))) return Failed(ERROR_INVALID_DATA);

  DWORD setup_exit_code = (DWORD)E_FAIL;
  DWORD code = RunProcessAndWait(
      run->setup_path, run->command_line, run->work_directory, SW_SHOWNORMAL,
      run->silent ? kSetupTimeLimitSilent : kSetupTimeLimitInteractive, &setup_exit_code);
  if (code == ERROR_CANCELLED) return ReportCancel(run);
  if (code != ERROR_SUCCESS) return Failed(code);
  // The setup program reports its own failures; its code is passed on as is.
  if ((LONG)setup_exit_code < 0) return Failed(setup_exit_code, false);
  if (run->silent) return Succeeded();
  return HandOver(run);
}

DWORD EndFailedRun(const InstallRun& run, DWORD error) {
  return run.silent ? error : ShowFailureReport(run.instance, error);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR command_line, int) {
  bool silent = false;
  if (command_line != nullptr && command_line[0] != L'\0') {
    // "-au", in any letter case, then the end or a blank.
    if (CompareStringPrefix(command_line, kSilentSwitch, 3, true) != 0 ||
        (command_line[3] != L'\0' && command_line[3] != L' '))
      return (int)ShowFailureReport(instance, ERROR_INVALID_PARAMETER);
    silent = true;
  }

  InstallRun run;
  ZeroMemoryBytes(&run, sizeof(run));
  run.instance = instance;
  run.silent = silent;
  run.pass_through = silent ? command_line + 3 : L"";

  DWORD error = CreateWorkDirectory(&run);
  if (error != ERROR_SUCCESS) return (int)EndFailedRun(run, error);

  Outcome outcome = Install(&run);
  if (outcome.succeeded) return 0;  // the work directory stays
  DeleteDirectoryTree(run.work_directory);
  if (!outcome.report) return (int)outcome.error;
  return (int)EndFailedRun(run, outcome.error);
}
