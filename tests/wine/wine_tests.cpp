// The stub's code against the real platform under Wine: real files, real
// processes, real windows. Run as: wine_tests.exe [name-prefix]
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "system/delete_directory_tree.h"
#include "payload/extract_payload.h"
#include "tag/installer_tag.h"
#include "tag/mapped_file.h"
#include "tests/unit/pe_image.h"
#include "system/run_process.h"
#include "system/work_directory_security.h"
#include "stubs/exestub/resource.h"

namespace {

// The L"" prefix joined to the macro's narrow literal makes the whole title a wide string.
const wchar_t kReportTitle[] = L"" UPDATER_TITLE_TEXT;
// Puts the hex code in place of the five-character insert "%1!x!", e.g. "57" for
// ERROR_INVALID_PARAMETER (87); the text must hold that insert, or replace is given npos and
// throws std::out_of_range.
std::wstring ReportText(const wchar_t* hex) {
  std::wstring text = L"" INSTALL_FAILED_TEXT;
  return text.replace(text.find(L"%1!x!"), 5, hex);
}

// FormatMessageW writes the text's line break as CR LF.
std::wstring WithoutCarriageReturns(std::wstring text) {
  text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
  return text;
}

// The test programs lie beside this executable: the name is joined after the last backslash of its
// own path.
std::wstring Bin(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// GetTempPathW's result ends in a backslash, which Scratch, WorkDirectories and CheckStubCase rely
// on when they append names to it.
std::wstring TempDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, path);
  return path;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// "<missing>" marks a file that cannot be opened, which callers compare against; otherwise the
// file is read in 64 KiB chunks until ReadFile gives 0 bytes.
std::string ReadBytes(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// Creates or truncates the file, with no sharing while it is written.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
  CloseHandle(file);
}

// Skips "." and "..", and sorts the names so that they can be compared with the sorted vectors the
// tests expect, whatever order the find calls return.
std::vector<std::wstring> List(const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a tree with plain file calls, independent of the code under test.
void RemoveTree(const std::wstring& path) {
  // Children first, directories recursively, since RemoveDirectoryW only removes an empty
  // directory; on a missing path List is empty and nothing is removed.
  for (const std::wstring& name : List(path + L"\\*")) {
    std::wstring child = path + L"\\" + name;
    if (GetFileAttributesW(child.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
      RemoveTree(child);
    else
      DeleteFileW(child.c_str());
  }
  RemoveDirectoryW(path.c_str());
}

// A fresh directory under the temporary directory for one test.
std::wstring Scratch(const std::wstring& name) {
  // Removes what an earlier run may have left, so each test starts from an empty directory.
  std::wstring path = TempDirectory() + L"wine-tests-" + name;
  RemoveTree(path);
  CreateDirectoryW(path.c_str(), nullptr);
  return path;
}

// The stub's work directories start with "zis" directly under the temporary directory; a set taken
// before and after a run tells whether the run left one behind.
std::set<std::wstring> WorkDirectories() {
  std::vector<std::wstring> names = List(TempDirectory() + L"zis*");
  return std::set<std::wstring>(names.begin(), names.end());
}

// An empty value deletes the variable rather than setting it to an empty string.
void SetEnv(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

void ClearStandInEnvironment() {
  for (const wchar_t* name : {L"STANDIN_LOG", L"STANDIN_HOLD", L"STANDIN_EXIT_stand_in",
                              L"STANDIN_EXIT_PembloUpdaterSetup", L"STANDIN_EXIT_PembloUpdater"})
    SetEnvironmentVariableW(name, nullptr);
}

struct LogLine {
  std::wstring name, command_line, arguments, directory;
  int show = -2;
  DWORD pid = 0;
  std::vector<std::wstring> argv;
};

std::vector<LogLine> ReadLog(const std::wstring& path) {
  std::string bytes = ReadBytes(path);
  std::wstring text;
  // Two bytes per wchar_t; an odd trailing byte is dropped.
  if (bytes != "<missing>") text.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  std::vector<LogLine> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
    std::vector<std::wstring> fields;
    std::wstring line = text.substr(start, end - start);
    size_t from = 0;
    for (size_t sep; (sep = line.find(wchar_t(0xFFFF), from)) != std::wstring::npos; from = sep + 1)
      fields.push_back(line.substr(from, sep - from));
    fields.push_back(line.substr(from));
    LogLine l;
    l.name = fields[0];
    l.command_line = fields[1];
    l.arguments = fields[2];
    l.directory = fields[3];
    l.show = _wtoi(fields[4].c_str());
    l.pid = (DWORD)_wtoi(fields[5].c_str());
    // Fields after the process id are the arguments as CommandLineToArgvW split them, the program
    // name already left out.
    l.argv.assign(fields.begin() + 6, fields.end());
    lines.push_back(l);
  }
  return lines;
}

struct Box {
  std::wstring title, text;
  int buttons = 0;
};

// exit_code keeps 0xdeadbeef unless GetExitCodeProcess writes it, and ended stays false when the
// stub had to be killed at the deadline.
struct StubRun {
  bool ended = false;
  DWORD exit_code = 0xdeadbeef;
  std::vector<Box> boxes;
};

// Runs a stub, answers each message box it shows with OK after reading it,
// and reads the full 32-bit exit code.
StubRun RunStub(const std::wstring& exe, const std::wstring& arguments) {
  StubRun run;
  // The path is quoted so a directory with blanks stays one argument.
  std::wstring command_line = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, so it gets the string's own buffer.
  if (!CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    check::Fail(__FILE__, __LINE__, "cannot start " + check::Show(exe));
    return run;
  }
  // 120 seconds in all for the stub, including every box it shows.
  DWORD deadline = GetTickCount() + 120000;
  std::vector<HWND> answered;  // a box answered may still show at the next look, on a busy machine
  // Polls every 50 ms while the process runs; message boxes are looked for only between waits.
  while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT && GetTickCount() < deadline) {
    // "#32770" is the dialog window class; all top-level dialogs are walked and filtered by owner
    // below.
    for (HWND box = nullptr; (box = FindWindowExW(nullptr, box, L"#32770", nullptr)) != nullptr;) {
      DWORD owner = 0;
      GetWindowThreadProcessId(box, &owner);
      // Only visible dialogs of this stub's process count, not those of other processes.
      if (owner != process.dwProcessId || !IsWindowVisible(box)) continue;
      if (std::find(answered.begin(), answered.end(), box) != answered.end()) continue;
      answered.push_back(box);
      Box seen;
      wchar_t text[2048] = {};
      GetWindowTextW(box, text, 2048);
      seen.title = text;
      // The box's text is read from its child with id 0xFFFF, and carriage returns are removed so
      // it compares with ReportText.
      GetDlgItemTextW(box, 0xFFFF, text, 2048);
      seen.text = WithoutCarriageReturns(text);
      // Counts Button children: a box with only OK counts 1.
      for (HWND b = nullptr; (b = FindWindowExW(box, b, L"Button", nullptr)) != nullptr;) ++seen.buttons;
      run.boxes.push_back(seen);
      // PostMessageW does not wait for the stub's message loop; WM_COMMAND with IDOK closes the
      // box as pressing OK would.
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      // One box per poll; a second box is read at the next look.
      break;
    }
  }
  // A process still running here has passed the deadline: it is terminated with exit code 1, and
  // ended being false tells that apart from a real exit code of 1.
  run.ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(process.hProcess, 1);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

// --- MappedFile -------------------------------------------------------------

TEST_CASE(MappedFileMapsARealFileAndKeepsWritersOut) {
  std::wstring dir = Scratch(L"mapped");
  std::wstring path = dir + L"\\data.bin";
  // A zero byte inside the data checks that the size counts past it.
  const std::string bytes("hello\0world", 11);
  WriteBytes(path, bytes);
  MappedFile file;
  CHECK(file.Open(path.c_str()));
  CHECK_EQ((size_t)11, file.size());
  CHECK_EQ(bytes, std::string(reinterpret_cast<const char*>(file.view()), file.size()));

  // This writer shares everything and still fails: an open MappedFile must refuse every writer,
  // not only those that deny sharing.
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  CHECK_EQ(INVALID_HANDLE_VALUE, writer);
  CHECK_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
  file.Close();
  CHECK(!file.IsOpen());
  // Share mode 0 fails if any handle to the file were still open, so success shows Close released
  // both the file and the mapping.
  writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(writer != INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  RemoveTree(dir);
}

// A missing file and a zero-length file are both refused, and a failed Open leaves no view or
// mapping behind.
TEST_CASE(MappedFileRefusesMissingAndEmptyFiles) {
  std::wstring dir = Scratch(L"mapped-empty");
  WriteBytes(dir + L"\\empty.bin", "");
  MappedFile file;
  CHECK(!file.Open((dir + L"\\missing.bin").c_str()));
  CHECK(!file.IsOpen());
  CHECK(!file.Open((dir + L"\\empty.bin").c_str()));
  CHECK(file.view() == nullptr && file.mapping() == nullptr);
  RemoveTree(dir);
}

// --- Installer tag ------------------------------------------------------------

std::string TagOf(const std::wstring& path) {
  // "<null>" marks no tag; the reader's string is copied before it is released.
  char* tag = ReadInstallerTagFromFile(path.c_str());
  std::string result = tag ? tag : "<null>";
  ReleaseInstallerTag(tag);
  return result;
}

// Unsigned and signed-but-untagged files give no tag; a tag holding a blank is stamped but refused
// by the reader, as is a missing file.
TEST_CASE(TagReaderOnUnsignedSignedAndTaggedFiles) {
  std::wstring dir = Scratch(L"tag");
  CHECK_EQ(std::string("<null>"), TagOf(Bin(L"exestub_test.exe")));
  CHECK_EQ(std::string("<null>"), TagOf(Bin(L"exestub_test_signed.exe")));
  std::string signed_image = ReadBytes(Bin(L"exestub_test_signed.exe"));
  // More than 4096 bytes shows the signed program was read, not the "<missing>" marker.
  CHECK(signed_image.size() > 4096);
  WriteBytes(dir + L"\\tagged.exe", pe_image::StampTag(signed_image, "brand=ABCD&lang=en"));
  CHECK_EQ(std::string("brand=ABCD&lang=en"), TagOf(dir + L"\\tagged.exe"));
  WriteBytes(dir + L"\\spaced.exe", pe_image::StampTag(signed_image, "a b"));
  CHECK_EQ(std::string("<null>"), TagOf(dir + L"\\spaced.exe"));
  CHECK_EQ(std::string("<null>"), TagOf(dir + L"\\missing.exe"));
  RemoveTree(dir);
}

// --- Child process runner -----------------------------------------------------

TEST_CASE(RunProcessReadsRealExitCodes) {
  std::wstring dir = Scratch(L"run");
  SetEnv(L"STANDIN_LOG", dir + L"\\log.txt");
  for (DWORD expected : std::initializer_list<DWORD>{0u, 1u, (DWORD)-5, 0x80070005u}) {
    SetEnv(L"STANDIN_EXIT_stand_in", std::to_wstring((int)expected));
    DWORD exit_code = 0xdeadbeef;
    // The call returns 0 when the program started and ended, and gives the exit code through its
    // last argument.
    CHECK_EQ(0u, RunProcessAndWait(Bin(L"stand_in.exe").c_str(), L"-x \"two words\"", dir.c_str(),
                                   SW_SHOWNORMAL, 30000, &exit_code));
    CHECK_EQ(expected, exit_code);
  }
  std::vector<LogLine> log = ReadLog(dir + L"\\log.txt");
  // One log line per run; the first shows the arguments passed unchanged, the working directory
  // and the show command.
  CHECK_EQ((size_t)4, log.size());
  if (!log.empty()) {
    CHECK_EQ(std::wstring(L"-x \"two words\""), log[0].arguments);
    CHECK_EQ(dir, log[0].directory);
    CHECK_EQ(SW_SHOWNORMAL, log[0].show);
    CHECK((log[0].argv == std::vector<std::wstring>{L"-x", L"two words"}));
  }
  ClearStandInEnvironment();
  RemoveTree(dir);
}

TEST_CASE(RunProcessLeavesAProgramThatOutlivesItsLimitRunning) {
  std::wstring dir = Scratch(L"run-hold");
  SetEnv(L"STANDIN_LOG", dir + L"\\log.txt");
  SetEnv(L"STANDIN_HOLD", L"stand_in");
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"standin-started");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"standin-release");
  DWORD exit_code = 0xdeadbeef;
  CHECK_EQ((DWORD)ERROR_TIMEOUT,
           RunProcessAndWait(Bin(L"stand_in.exe").c_str(), L"", dir.c_str(), SW_HIDE, 100, &exit_code));
  CHECK_EQ(0xdeadbeefu, exit_code);
  CHECK_EQ(WAIT_OBJECT_0, WaitForSingleObject(started, 30000));
  std::vector<LogLine> log = ReadLog(dir + L"\\log.txt");
  CHECK_EQ((size_t)1, log.size());
  if (!log.empty()) {
    CHECK_EQ(SW_HIDE, log[0].show);
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, log[0].pid);
    CHECK(child != nullptr);
    CHECK_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(child, 0));  // still running
    SetEvent(release);
    CHECK_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 30000));
    CloseHandle(child);
  }
  SetEvent(release);
  CloseHandle(started);
  CloseHandle(release);
  ClearStandInEnvironment();
  RemoveTree(dir);
}

// A program that cannot start gives its start error directly, here ERROR_FILE_NOT_FOUND, with no
// exit code written.
TEST_CASE(RunProcessGivesTheStartErrorOfAMissingProgram) {
  std::wstring dir = Scratch(L"run-missing");
  DWORD exit_code = 0xdeadbeef;
  CHECK_EQ((DWORD)ERROR_FILE_NOT_FOUND, RunProcessAndWait((dir + L"\\missing.exe").c_str(), L"", dir.c_str(),
                                                          SW_SHOWNORMAL, 1000, &exit_code));
  CHECK_EQ(0xdeadbeefu, exit_code);
  RemoveTree(dir);
}

// --- Directory removal ----------------------------------------------------------

TEST_CASE(DeleteDirectoryTreeRemovesARealTree) {
  std::wstring dir = Scratch(L"tree");
  CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
  WriteBytes(dir + L"\\a.txt", "a");
  WriteBytes(dir + L"\\sub\\b.txt", "b");
  // A path ending in a backslash is refused and nothing under it is removed.
  CHECK(!DeleteDirectoryTree((dir + L"\\").c_str()));
  CHECK(Exists(dir + L"\\sub\\b.txt"));
  CHECK(DeleteDirectoryTree(dir.c_str()));
  CHECK(!Exists(dir));
  // A second call on the removed directory fails; a plain file's path below is removed and counts
  // as success.
  CHECK(!DeleteDirectoryTree(dir.c_str()));

  std::wstring file = TempDirectory() + L"wine-tests-file.txt";
  WriteBytes(file, "x");
  CHECK(DeleteDirectoryTree(file.c_str()));
  CHECK(!Exists(file));
}

// --- Payload extractor ----------------------------------------------------------

TEST_CASE(ExtractPayloadWritesEveryRecordOfARealImage) {
  // readme.txt already exists with longer content: comparing it with payload_readme.txt afterwards
  // shows the extraction replaced it whole, leaving no tail.
  std::wstring dir = Scratch(L"extract");
  WriteBytes(dir + L"\\readme.txt", "an older and longer content");
  wchar_t before[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, before);
  // The current directory must be the same before and after the call.
  CHECK_EQ(S_OK, ExtractPayload(Bin(L"exestub_test.exe").c_str(), dir.c_str()));
  wchar_t after[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, after);
  CHECK_EQ(std::wstring(before), std::wstring(after));

  // Exactly these names: no temporary or extra file is left beside the records.
  CHECK((List(dir + L"\\*") == std::vector<std::wstring>{L"PembloUpdater.exe", L"PembloUpdaterSetup.exe",
                                                          L"dup.txt", L"empty.txt", L"readme.txt"}));
  std::string stand_in = ReadBytes(Bin(L"stand_in.exe"));
  CHECK(ReadBytes(dir + L"\\PembloUpdaterSetup.exe") == stand_in);
  CHECK(ReadBytes(dir + L"\\PembloUpdater.exe") == stand_in);
  CHECK_EQ(ReadBytes(Bin(L"payload_readme.txt")), ReadBytes(dir + L"\\readme.txt"));
  CHECK_EQ(std::string(), ReadBytes(dir + L"\\empty.txt"));
  CHECK_EQ(std::string("second\n"), ReadBytes(dir + L"\\dup.txt"));  // the later record wins
  RemoveTree(dir);
}

// Images whose second record the stub must refuse: a name that leaves the
// directory, and device names that Windows opens instead of creating a file
// (con.txt fails to be written, NUL is written nowhere).
const wchar_t* const kBadRecordImages[] = {L"exestub_badrecord.exe", L"exestub_device_con.exe",
                                           L"exestub_device_nul.exe"};

// Each bad image's first record, readme.txt, is written; its second is refused with
// ERROR_INVALID_DATA, and nothing reaches the parent directory.
TEST_CASE(ExtractPayloadRefusesARecordThatLeavesTheDirectoryOrNamesADevice) {
  for (const wchar_t* image : kBadRecordImages) {
    // The target is a child of a fresh parent, so a record that climbs out would land in the
    // parent as escaped.txt, which is checked.
    std::wstring parent = Scratch(L"extract-bad");
    std::wstring dir = parent + L"\\work";
    CreateDirectoryW(dir.c_str(), nullptr);
    CHECK_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), ExtractPayload(Bin(image).c_str(), dir.c_str()));
    CHECK((List(dir + L"\\*") == std::vector<std::wstring>{L"readme.txt"}));
    CHECK(!Exists(parent + L"\\escaped.txt"));
    RemoveTree(parent);
  }
}

// A missing module, a missing target directory and a module without RT_RCDATA each fail with a
// negative HRESULT, write nothing and keep the current directory.
TEST_CASE(ExtractPayloadFailsOnAMissingModuleOrTarget) {
  std::wstring dir = Scratch(L"extract-missing");
  wchar_t before[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, before);
  CHECK(ExtractPayload((dir + L"\\missing.exe").c_str(), dir.c_str()) < 0);
  CHECK(ExtractPayload(Bin(L"exestub_test.exe").c_str(), (dir + L"\\none").c_str()) < 0);
  CHECK(ExtractPayload(Bin(L"stand_in.exe").c_str(), dir.c_str()) < 0);  // no RT_RCDATA at all
  wchar_t after[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, after);
  CHECK_EQ(std::wstring(before), std::wstring(after));
  CHECK(List(dir + L"\\*").empty());
  RemoveTree(dir);
}

// --- The stub, end to end ---------------------------------------------------------

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// A stub run with the stand-ins logging what they received. The work
// directory stays for the test to look at and remove.
struct LoggedRun {
  StubRun stub;
  std::vector<LogLine> log;
};

// The log is read after the stub has ended and the variables are cleared at once; only the log's
// own directory is removed, not the stub's work directory.
LoggedRun RunLogged(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring dir = Scratch(L"log");
  SetEnv(L"STANDIN_LOG", dir + L"\\log.txt");
  LoggedRun out{RunStub(exe, arguments), ReadLog(dir + L"\\log.txt")};
  ClearStandInEnvironment();
  RemoveTree(dir);
  return out;
}

// What a stand-in was started with, as it logged it; "{work}" in the
// arguments and argv stands for the work directory. No argv: not checked.
struct ExpectedStart {
  std::wstring name, arguments;
  int show;
  std::vector<std::wstring> argv;
};

// Whether the stub's "zis" work directory is still there after the run or was removed by the stub.
enum class WorkAfter { kStays, kRemoved };

// One row of kStubCases, checked by CheckStubCase.
struct StubCase {
  const char* name;
  const wchar_t* image;       // in the test programs' folder
  const char* tag;            // stamped into the signed test image first; null: the image as built
  const wchar_t* arguments;
  const wchar_t* setup_exit;  // what the setup stand-in exits with; null: 0
  // The stub's whole 32-bit exit code.
  DWORD exit_code;
  const wchar_t* report;      // the reported code in hex; null: no message box
  WorkAfter work;
  std::vector<ExpectedStart> starts;
};

// The updater's hand-over arguments; WithWork puts the real work directory in place of {work}.
const std::wstring kHandOver = L"-trampoline -t \"{work}\"";
const std::wstring kTagged = L"brand=ABCD&x=\\";  // a final backslash keeps the closing quote
// Sorted, as List returns them.
const std::vector<std::wstring> kEveryPayloadFile = {L"PembloUpdater.exe", L"PembloUpdaterSetup.exe", L"dup.txt",
                                                     L"empty.txt", L"readme.txt"};

// In tagged_install_passes_the_tag_on, the tag's final backslash before the closing quote makes
// CommandLineToArgvW read \" as a literal quote, so the third argument is brand=ABCD&x=" and no
// fourth appears. In malformed_command_line_reported, ERROR_INVALID_PARAMETER is 87, reported in
// hex as "57".
const StubCase kStubCases[] = {
    {"silent_install", L"exestub_test.exe", nullptr, L"-au /x", nullptr, 0, nullptr, WorkAfter::kStays,
     {{L"PembloUpdaterSetup", L"-install -silent   /x", SW_SHOWNORMAL, {}}}},
    {"interactive_install_hands_over_to_the_updater", L"exestub_test.exe", nullptr, L"", nullptr, 0, nullptr,
     WorkAfter::kStays,
     {{L"PembloUpdaterSetup", L"-install ", SW_SHOWNORMAL, {}},
      {L"PembloUpdater", L"-trampoline -restart_ieuser", SW_HIDE, {}},
      {L"PembloUpdater", kHandOver, SW_SHOWNORMAL, {L"-trampoline", L"-t", L"{work}"}}}},
    {"tagged_install_passes_the_tag_on", L"exestub_test_signed.exe", "brand=ABCD&x=\\", L"", nullptr, 0, nullptr,
     WorkAfter::kStays,
     {{L"PembloUpdaterSetup", L"-install -extra \"" + kTagged + L"\"", SW_SHOWNORMAL,
       {L"-install", L"-extra", L"brand=ABCD&x=\""}},
      {L"PembloUpdater", L"-trampoline -restart_ieuser", SW_HIDE, {}},
      {L"PembloUpdater", kHandOver + L" -extra \"" + kTagged + L"\"", SW_SHOWNORMAL, {}}}},
    {"negative_setup_exit_code_passed_on_without_a_report", L"exestub_test.exe", nullptr, L"", L"0x80070005",
     0x80070005, nullptr, WorkAfter::kRemoved, {{L"PembloUpdaterSetup", L"-install ", SW_SHOWNORMAL, {}}}},
    {"missing_setup_program_reported", L"exestub_nosetup.exe", nullptr, L"", nullptr, ERROR_FILE_NOT_FOUND, L"2",
     WorkAfter::kRemoved, {}},
    {"malformed_command_line_reported", L"exestub_test.exe", nullptr, L"-aux", nullptr, ERROR_INVALID_PARAMETER,
     L"57", WorkAfter::kRemoved, {}},
    // The second record leaves the directory or names a device: silent, nothing left.
    {"silent_bad_record", L"exestub_badrecord.exe", nullptr, L"-au", nullptr, ERROR_INVALID_DATA, nullptr,
     WorkAfter::kRemoved, {}},
    {"silent_device_con", L"exestub_device_con.exe", nullptr, L"-au", nullptr, ERROR_INVALID_DATA, nullptr,
     WorkAfter::kRemoved, {}},
    {"silent_device_nul", L"exestub_device_nul.exe", nullptr, L"-au", nullptr, ERROR_INVALID_DATA, nullptr,
     WorkAfter::kRemoved, {}},
};

// Replaces every "{work}", six characters each, in the text.
std::wstring WithWork(std::wstring text, const std::wstring& work) {
  for (size_t at; (at = text.find(L"{work}")) != std::wstring::npos;) text.replace(at, 6, work);
  return text;
}

// The order matters: the tagged copy and the setup exit code are set up first, the "zis"
// directories are taken before the run, and the run's log and boxes are checked before the work
// directory's fate.
void CheckStubCase(const StubCase& c) {
  std::wstring dir = Scratch(L"stub");
  std::wstring image = Bin(c.image);
  if (c.tag != nullptr) {
    image = dir + L"\\tagged.exe";
    // The tagged copy is run from the scratch directory rather than the test programs' folder.
    WriteBytes(image, pe_image::StampTag(ReadBytes(Bin(c.image)), c.tag));
  }
  if (c.setup_exit != nullptr) SetEnv(L"STANDIN_EXIT_PembloUpdaterSetup", c.setup_exit);
  std::set<std::wstring> before = WorkDirectories();
  LoggedRun logged = RunLogged(image, c.arguments);
  const StubRun& run = logged.stub;

  CHECK(run.ended);
  CHECK_EQ(c.exit_code, run.exit_code);
  if (c.report == nullptr) {
    CHECK(run.boxes.empty());
  } else {
    CHECK_EQ((size_t)1, run.boxes.size());
    if (!run.boxes.empty()) {
      CHECK_EQ(std::wstring(kReportTitle), run.boxes[0].title);
      CHECK_EQ(ReportText(c.report), run.boxes[0].text);
      CHECK_EQ(1, run.boxes[0].buttons);
    }
  }

  const std::vector<LogLine>& log = logged.log;
  CHECK_EQ(c.starts.size(), log.size());
  std::wstring work = log.empty() ? L"" : log[0].directory;
  // The work directory must sit directly under the temporary directory and start with "zis": its
  // first size + 3 characters are compared.
  if (!log.empty()) CHECK_EQ(TempDirectory() + L"zis", work.substr(0, TempDirectory().size() + 3));
  for (size_t i = 0; i < log.size() && i < c.starts.size(); ++i) {
    const ExpectedStart& expected = c.starts[i];
    CHECK_EQ(expected.name, log[i].name);
    CHECK_EQ(WithWork(expected.arguments, work), log[i].arguments);
    CHECK_EQ(expected.show, log[i].show);
    CHECK_EQ(work, log[i].directory);
    // An empty argv in the row means argv is not checked.
    if (!expected.argv.empty()) {
      std::vector<std::wstring> argv;
      for (const std::wstring& arg : expected.argv) argv.push_back(WithWork(arg, work));
      CHECK((argv == log[i].argv));
    }
  }

  // kStays: every payload file must still be there, and the test removes the directory itself;
  // kRemoved: the set of "zis" directories is unchanged, so the stub removed its own.
  if (c.work == WorkAfter::kStays) {
    CHECK((List(work + L"\\*") == kEveryPayloadFile));
    if (!work.empty()) RemoveTree(work);
  } else {
    CHECK((before == WorkDirectories()));
  }
  // The bad-record images name escaped.txt outside their directory; it must not appear in the
  // temporary directory either.
  CHECK(!Exists(TempDirectory() + L"escaped.txt"));
  RemoveTree(dir);
}

TEST_CASE(StubRunsEndAsTheirRowsSay) {
  for (const StubCase& c : kStubCases) {
    // The count is taken per row, so a failed check inside CheckStubCase is followed by the row's
    // name.
    int failures = check::Failures();
    CheckStubCase(c);
    // Cleared after each row even when a check failed midway, so a row's setup exit code cannot
    // reach the next one.
    ClearStandInEnvironment();
    if (check::Failures() != failures) printf("  ^ in the row %s\n", c.name);
  }
}

// Signatures whose tag certificate is crafted, or lies outside the
// certificate entry (craft_signatures.py): no tag, no crash, and the install
// goes on as without one.
TEST_CASE(StubCraftedSignaturesGiveNoTagAndTheInstallGoesOn) {
  // Each crafted file gives no tag, then installs as an untagged one: exit 0, no box, and three
  // starts without -extra.
  for (const wchar_t* name : {L"crafted_length_past_parent.exe", L"crafted_oid_twice.exe",
                              L"crafted_value_not_octet_string.exe", L"crafted_cut_short.exe",
                              L"crafted_oid_in_a_signers_certificate.exe", L"crafted_blob_past_the_entry.exe",
                              L"crafted_record_after_the_table.exe"}) {
    CHECK_EQ(std::string("<null>"), TagOf(Bin(name)));
    LoggedRun logged = RunLogged(Bin(name), L"");
    CHECK_EQ(0u, logged.stub.exit_code);
    CHECK(logged.stub.boxes.empty());
    const std::vector<LogLine>& log = logged.log;
    CHECK_EQ((size_t)3, log.size());
    if (log.size() == 3) {
      CHECK_EQ(std::wstring(L"-install "), log[0].arguments);
      // The hand-over names the quoted work directory, taken from the setup's logged current
      // directory.
      CHECK_EQ(L"-trampoline -t " + Quoted(log[0].directory), log[2].arguments);
      RemoveTree(log[0].directory);
    } else {
      // Names the file whose run started a different number of programs.
      printf("  with %ls\n", name);
    }
  }
}

// --- An installer packed by stubtool ------------------------------------------------

TEST_CASE(PackedInstallerInstallsEveryFileByteForByte) {
  LoggedRun logged = RunLogged(Bin(L"sample_installer.exe"), L"-au");
  const StubRun& run = logged.stub;
  CHECK(run.ended);
  CHECK_EQ(0u, run.exit_code);
  const std::vector<LogLine>& log = logged.log;
  CHECK_EQ((size_t)1, log.size());
  if (log.size() == 1) {
    std::wstring work = log[0].directory;
    CHECK_EQ(std::wstring(L"PembloUpdaterSetup"), log[0].name);
    std::vector<std::wstring> product = List(Bin(L"sample_product\\*"));
    // At least 10 files, so the comparison of names and bytes below cannot pass on an empty or
    // tiny list.
    CHECK(product.size() >= 10);
    CHECK((product == List(work + L"\\*")));
    for (const std::wstring& name : product)
      CHECK_EQ(ReadBytes(Bin(L"sample_product\\" + name)), ReadBytes(work + L"\\" + name));
    RemoveTree(work);
  }
}

// --- Packed, signed, then tagged by stubtool --------------------------------------

const char kSampleTag[] = "brand=PEMBLO&lang=en&x=\\";
// The wide copy compares with the logged arguments, which are wide text.
const wchar_t kSampleTagWide[] = L"brand=PEMBLO&lang=en&x=\\";

// The same tag in each form: the certificate form as downloaded from
// stubtool serve, the padding form as the tag command wrote it.
TEST_CASE(TaggedInstallerPassesTheTagToBothPrograms) {
  for (const wchar_t* installer : {L"tagged_installer.exe", L"tagged_installer_padding.exe"}) {
    printf("  %ls\n", installer);
    // The tag reader must find the same tag before the installer is run.
    CHECK_EQ(std::string(kSampleTag), TagOf(Bin(installer)));
    LoggedRun logged = RunLogged(Bin(installer), L"");
    const StubRun& run = logged.stub;
    CHECK(run.ended);
    CHECK_EQ(0u, run.exit_code);
    CHECK(run.boxes.empty());
    const std::vector<LogLine>& log = logged.log;
    CHECK_EQ((size_t)3, log.size());
    if (log.size() == 3) {
      std::wstring work = log[0].directory;
      CHECK_EQ(std::wstring(L"-install -extra ") + Quoted(kSampleTagWide), log[0].arguments);
      CHECK_EQ(std::wstring(L"-trampoline -restart_ieuser"), log[1].arguments);
      CHECK_EQ(L"-trampoline -t " + Quoted(work) + L" -extra " + Quoted(kSampleTagWide), log[2].arguments);
      // The tag's final backslash escapes the closing quote: the argument gains
      // a quote character, and no argument is added.
      CHECK_EQ((size_t)3, log[0].argv.size());
      // The hand-over has -trampoline, -t, the work directory, -extra and the tag with its added
      // quote: five arguments.
      CHECK_EQ((size_t)5, log[2].argv.size());
      if (log[2].argv.size() == 5) CHECK_EQ(work, log[2].argv[2]);
      RemoveTree(work);
    }
  }
}

// WinVerifyTrust's verdict on a file, as an Authenticode policy asks for it.
LONG VerifyTrust(const std::wstring& path) {
  // No UI and no revocation checks, so the verdict rests on the file and the local machine alone.
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window asks for a verdict with no interactive user.
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The second call closes the state the verify call opened; the verdict returned is the first
  // call's.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

TEST_CASE(TaggedInstallerInTheCertificateFormVerifiesAsTheSignedOne) {
  // The certificate-form tag must leave WinVerifyTrust's verdict unchanged; the padding form is
  // only printed below, not checked.
  const LONG signed_result = VerifyTrust(Bin(L"sample_installer_signed.exe"));
  CHECK_EQ(signed_result, VerifyTrust(Bin(L"tagged_installer.exe")));
  // What the check tells apart, so that the same answer means something:
  // an unsigned file, and a signed one with a byte of its code changed.
  CHECK_EQ((LONG)TRUST_E_NOSIGNATURE, VerifyTrust(Bin(L"sample_installer.exe")));
  // A copy with one bit flipped in its middle byte, which must verify differently from the signed
  // file.
  std::wstring dir = Scratch(L"trust");
  std::string changed = ReadBytes(Bin(L"sample_installer_signed.exe"));
  changed[changed.size() / 2] = (char)(changed[changed.size() / 2] ^ 1);  // inside the payload
  WriteBytes(dir + L"\\changed.exe", changed);
  const LONG changed_result = VerifyTrust(dir + L"\\changed.exe");
  CHECK(changed_result != signed_result);
  // All four verdicts are printed, whether or not the checks passed.
  printf("  WinVerifyTrust: signed 0x%08lx, certificate form 0x%08lx, padding form 0x%08lx, changed 0x%08lx\n",
         (unsigned long)signed_result, (unsigned long)VerifyTrust(Bin(L"tagged_installer.exe")),
         (unsigned long)VerifyTrust(Bin(L"tagged_installer_padding.exe")), (unsigned long)changed_result);
  RemoveTree(dir);
}

// A silent install passes no tag: the setup's arguments end without -extra.
TEST_CASE(TaggedInstallerPassesNoTagToASilentSetup) {
  LoggedRun logged = RunLogged(Bin(L"tagged_installer.exe"), L"-au");
  const StubRun& run = logged.stub;
  CHECK_EQ(0u, run.exit_code);
  const std::vector<LogLine>& log = logged.log;
  CHECK_EQ((size_t)1, log.size());
  if (log.size() == 1) {
    CHECK_EQ(std::wstring(L"-install -silent  "), log[0].arguments);
    RemoveTree(log[0].directory);
  }
}

// --- Defences ------------------------------------------------------------------------

bool CopyInto(const std::wstring& from, const std::wstring& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE); }

TEST_CASE(DefenceAPlantedDllBesideTheStubIsNeverLoaded) {
  std::wstring dir = Scratch(L"planted");
  // The planted DLL is named uxtheme.dll and placed beside both programs in the scratch directory.
  CHECK(CopyInto(Bin(L"planted\\uxtheme.dll"), dir + L"\\uxtheme.dll"));
  CHECK(CopyInto(Bin(L"plain_message_box.exe"), dir + L"\\plain_message_box.exe"));
  // exestub_nosetup fails with ERROR_FILE_NOT_FOUND and shows its report box, so the stub's window
  // code runs as the control's does.
  CHECK(CopyInto(Bin(L"exestub_nosetup.exe"), dir + L"\\exestub.exe"));
  std::wstring marker = dir + L"\\loaded.txt";
  SetEnv(L"PLANTED_DLL_MARKER", marker);
  // CTest starts this group with WINEDLLOVERRIDES=uxtheme=n,b: Wine would
  // otherwise prefer its own DLL to any native one.

  StubRun control = RunStub(dir + L"\\plain_message_box.exe", L"");
  // The control's one message box proves it showed windows, and the marker proves the planted DLL
  // was loaded for it.
  CHECK_EQ((size_t)1, control.boxes.size());
  CHECK(Exists(marker));  // without the defence, the planted DLL is loaded
  // Deleted so only the stub's run could make it again.
  DeleteFileW(marker.c_str());

  StubRun run = RunStub(dir + L"\\exestub.exe", L"");
  CHECK_EQ((DWORD)ERROR_FILE_NOT_FOUND, run.exit_code);
  CHECK_EQ((size_t)1, run.boxes.size());  // the stub showed its windows too
  CHECK(!Exists(marker));

  // An empty value deletes the variable, so later runs leave no marker.
  SetEnv(L"PLANTED_DLL_MARKER", L"");
  RemoveTree(dir);
}

// Each ACE of a directory's DACL as "S-1-5-18:001f01ff:3", and whether the
// DACL is protected from inheritance.
std::vector<std::wstring> DirectoryAces(const std::wstring& path, bool* is_protected) {
  std::vector<std::wstring> aces;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  // On failure no entries are returned and is_protected is left as the caller set it.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return aces;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  *is_protected = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL gives no entries.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &sid);
    wchar_t text[64];
    swprintf(text, 64, L":%08lx:%u:%u", ace->Mask, ace->Header.AceType, ace->Header.AceFlags);
    aces.push_back(std::wstring(sid ? sid : L"?") + text);
    LocalFree(sid);
  }
  // dacl points into sd, so freeing sd alone releases both.
  LocalFree(sd);
  return aces;
}

TEST_CASE(DefenceTheWorkDirectoryGetsItsOwnProtectedDescriptor) {
  std::wstring dir = Scratch(L"descriptor");
  // Wine keeps a directory's descriptor only where the file system holds
  // extended attributes: ask it first with a directory of our own.
  SECURITY_ATTRIBUTES probe_security;
  // The probe directory gets the same security attributes the stub uses for its work directory, so
  // it tests whether Wine here keeps them at all.
  InitializeWorkDirectorySecurity(&probe_security);
  std::wstring probe = dir + L"\\probe";
  CreateDirectoryW(probe.c_str(), &probe_security);
  bool kept = false;
  DirectoryAces(probe, &kept);
  // The DACL's protected flag is lost where Wine cannot store a descriptor, and the case is then
  // reported as skipped, not failed.
  if (!kept) {
    check::Skip("this Wine does not keep directory security descriptors here");
    RemoveTree(dir);
    return;
  }
  LoggedRun logged = RunLogged(Bin(L"exestub_test.exe"), L"-au");
  CHECK_EQ(0u, logged.stub.exit_code);
  const std::vector<LogLine>& log = logged.log;
  CHECK_EQ((size_t)1, log.size());
  if (log.size() == 1) {
    bool is_protected = false;
    std::vector<std::wstring> aces = DirectoryAces(log[0].directory, &is_protected);
    CHECK(is_protected);
    // S-1-5-18, S-1-5-32-544 and S-1-3-4 are the well-known SIDs of Local System, Administrators
    // and Owner Rights; 001f01ff is FILE_ALL_ACCESS, type 0 allows, flags 3 inherit to files and
    // subdirectories.
    CHECK((aces == std::vector<std::wstring>{L"S-1-5-18:001f01ff:0:3", L"S-1-5-32-544:001f01ff:0:3",
                                               L"S-1-3-4:001f01ff:0:3"}));
    // Prints the actual entries when their count differs, to show what the stub wrote.
    if (aces.size() != 3)
      for (const std::wstring& ace : aces) printf("  ace %s\n", check::Show(ace).c_str());
    RemoveTree(log[0].directory);
  }
  RemoveTree(dir);
}

// A tag may hold anything but a blank, a double quote and a zero byte: none of
// it may add an argument to either program or change one but its own.
TEST_CASE(DefenceNoTagChangesAnotherArgument) {
  std::string signed_image = ReadBytes(Bin(L"exestub_test_signed.exe"));
  // Each tag holds characters the tag rule allows but command-line parsing, format strings or the
  // shell treat specially: backslashes before the closing quote, a tab, control and high bytes,
  // percent inserts, and carets or pipes.
  const char* tags[] = {"ends-in-backslash\\", "two\\\\", "tab\there", "control\x01\x1f\x7f",
                        "high\x80\xa0\xe9\xff", "percent%1!s!%%", "caret^&pipe|lt<gt>"};
  for (const char* tag : tags) {
    std::wstring dir = Scratch(L"tag-args");
    WriteBytes(dir + L"\\tagged.exe", pe_image::StampTag(signed_image, tag));
    LoggedRun logged = RunLogged(dir + L"\\tagged.exe", L"");
    CHECK_EQ(0u, logged.stub.exit_code);
    const std::vector<LogLine>& log = logged.log;
    CHECK_EQ((size_t)3, log.size());
    if (log.size() == 3) {
      std::wstring work = log[0].directory;
      const std::vector<std::wstring>& setup = log[0].argv;
      const std::vector<std::wstring>& hand_over = log[2].argv;
      // The setup must get three arguments, -install, -extra and the tag; the hand-over five, with
      // the work directory third.
      CHECK_EQ((size_t)3, setup.size());
      if (setup.size() == 3) CHECK((setup[0] == L"-install" && setup[1] == L"-extra"));
      CHECK_EQ((size_t)5, hand_over.size());
      if (hand_over.size() == 5)
        CHECK((hand_over[0] == L"-trampoline" && hand_over[1] == L"-t" && hand_over[2] == work &&
               hand_over[3] == L"-extra"));
      // Names the tag that added or merged arguments.
      if (setup.size() != 3 || hand_over.size() != 5) printf("  with tag %s\n", tag);
      RemoveTree(work);
    }
    RemoveTree(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = argc > 1 ? argv[1] : "";
  int passed = 0, failed = 0, skipped = 0;
  for (const check::Case& c : check::Cases()) {
    // rfind with position 0 only matches at the start, so it is a prefix test; an empty prefix
    // runs every case.
    if (std::string(c.name).rfind(prefix, 0) != 0) continue;
    printf("[ RUN  ] %s\n", c.name);
    // Flushed before the case runs, so its name is out even if the process dies inside it.
    fflush(stdout);
    int before = check::Failures();
    check::Skipped() = false;
    c.run();
    bool ok = check::Failures() == before;
    // A failed check outweighs a skip: a case that failed and then skipped counts as failed.
    const char* result = !ok ? "FAIL" : check::Skipped() ? "SKIP" : " OK ";
    (!ok ? failed : check::Skipped() ? skipped : passed)++;
    printf("[ %s ] %s\n", result, c.name);
    fflush(stdout);
  }
  printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  // Exit code 1 also when no case passed, so a prefix that matches nothing, or only skipped cases,
  // does not count as success.
  return failed == 0 && passed > 0 ? 0 : 1;
}
