// Fails every platform call of a whole install in turn, each named by what it
// is about (a file, a program, a text it makes) or, where its argument tells
// nothing apart, by its place among the calls of its kind; checks how the run
// ends: its exit code, whether the work directory stays, and that nothing is
// left held or half-done.
#include <cctype>
#include <map>

#include "stubs/exestub/install_sequence.h"
#include "payload/payload_record.h"
#include "tests/unit/pe_image.h"
#include "tests/fake/report_strings.h"
#include "stubs/exestub/resource.h"
#include "tests/fake/test_support.h"

namespace {

const char16_t kOwnPath[] = u"C:\\Downloads\\exestub.exe";
const char16_t kStart[] = u"C:\\Downloads";
const std::u16string kWork = u"C:\\Temp\\zis3a0f12c";

// A tagged stub carrying a document, the updater and the setup program, in
// that order, whose programs succeed: an interactive run ends with 0.
void Arrange() {
  fake::Reset();
  fake::SetModuleFileName(kOwnPath);
  fake::AddFile(kOwnPath, pe_image::StampTag(pe_image::SignedImage(1203), "abc"));
  fake::SetResources(kOwnPath, {{1000, RecordBytes("readme.txt", "read me")},
                                {1001, RecordBytes("PembloUpdater.exe", "MZ updater")},
                                {1002, RecordBytes("PembloUpdaterSetup.exe", "MZ setup")}});
  fake::AddDirectory(u"C:\\Temp");
  fake::SetTempPath(u"C:\\Temp\\");
  fake::SetTickCount(0x3a0f12c);
  fake::SetCurrentDirectoryPath(kStart);
  fake::SetString(IDS_UPDATER_TITLE, REPORT_TITLE);
  fake::SetString(IDS_INSTALL_FAILED, REPORT_FORMAT);
  fake::SetProgram(u"PembloUpdaterSetup.exe", {});
  fake::SetProgram(u"PembloUpdater.exe", {});
}

DWORD RunInstall() {
  std::u16string empty;
  return (DWORD)wWinMain(fake::Instance(), nullptr, const_cast<WCHAR*>(W(empty.c_str())), 10);
}

enum class Work { kNeverCreated, kRemoved, kStays };

struct Fault {
  const char* op;
  const char* subject;  // the calls about this (see fake::Subjects); null: the nth call
  int nth;
  DWORD exit_code;
  Work work;
  const char* why;
};

const DWORD kDenied = ERROR_ACCESS_DENIED;
const char kWorkPath[] = "C:\\Temp\\zis3a0f12c";
const char kOwn[] = "C:\\Downloads\\exestub.exe";
const char kSetupRun[] = "PembloUpdaterSetup.exe -install -extra \"abc\"";
const char kRestartRun[] = "PembloUpdater.exe -trampoline -restart_ieuser";
const char kHandOverRun[] = "PembloUpdater.exe -trampoline -t \"C:\\Temp\\zis3a0f12c\" -extra \"abc\"";

// Every call the successful run makes, but those that cannot fail: the last
// error, the tick count, the process heap and HeapFree.
const Fault kFaults[] = {
    // Before the work directory exists.
    {"GetModuleHandleW", "kernel32.dll", 0, 0, Work::kStays, "no KERNEL32 handle: GetTempPathW serves"},
    {"GetProcAddress", "GetTempPath2W", 0, 0, Work::kStays, "no GetTempPath2W: GetTempPathW serves"},
    {"GetModuleFileNameW", nullptr, 1, kDenied, Work::kNeverCreated, "the own path"},
    {"GetTempPath2W", nullptr, 1, kDenied, Work::kNeverCreated, "the temporary directory"},
    {"FormatMessageW", kWorkPath, 0, ERROR_BAD_PATHNAME, Work::kNeverCreated, "the work directory's path"},
    {"SHCreateDirectoryExW", kWorkPath, 0, kDenied, Work::kNeverCreated, "creating the work directory"},

    // The extraction.
    {"LoadLibraryExW", kOwn, 0, kDenied, Work::kRemoved, "the module"},
    {"GetCurrentDirectoryW", nullptr, 1, kDenied, Work::kRemoved, "the saved directory"},
    {"SetCurrentDirectoryW", kWorkPath, 0, kDenied, Work::kRemoved, "into the work directory"},
    {"EnumResourceNamesW", nullptr, 1, kDenied, Work::kRemoved, "the enumeration"},
    {"FindResourceW", "1000", 0, 0, Work::kStays, "the document is passed over"},
    {"FindResourceW", "1001", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater: the restart run cannot start"},
    {"FindResourceW", "1002", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program: its run cannot start"},
    {"LoadResource", "1000", 0, 0, Work::kStays, "the document is passed over"},
    {"LoadResource", "1001", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"LoadResource", "1002", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"SizeofResource", "1000", 0, 0, Work::kStays, "an empty resource is no record: passed over"},
    {"SizeofResource", "1001", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"SizeofResource", "1002", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"LockResource", "1000", 0, 0, Work::kStays, "the document is passed over"},
    {"LockResource", "1001", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"LockResource", "1002", 0, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"CreateFileA", "readme.txt", 0, kDenied, Work::kRemoved, "a file"},
    {"CreateFileA", "PembloUpdater.exe", 0, kDenied, Work::kRemoved, "a program"},
    {"CreateFileA", "PembloUpdaterSetup.exe", 0, kDenied, Work::kRemoved, "the last file"},
    {"WriteFile", "readme.txt", 0, kDenied, Work::kRemoved, "a write"},
    {"WriteFile", "PembloUpdater.exe", 0, kDenied, Work::kRemoved, "a program's write"},
    {"WriteFile", "PembloUpdaterSetup.exe", 0, kDenied, Work::kRemoved, "the last write"},
    {"CloseHandle", "readme.txt", 0, kDenied, Work::kRemoved, "a written file's close: a deferred write failed"},
    {"CloseHandle", "PembloUpdater.exe", 0, kDenied, Work::kRemoved, "a program's close"},
    {"CloseHandle", "PembloUpdaterSetup.exe", 0, kDenied, Work::kRemoved, "the last close"},
    {"SetCurrentDirectoryW", "C:\\Downloads", 0, 0, Work::kStays, "restoring the directory: not consulted"},
    {"FreeLibrary", nullptr, 1, 0, Work::kStays, "not consulted"},

    // The programs' paths, the tag and the setup run.
    {"FormatMessageW", "C:\\Temp\\zis3a0f12c\\PembloUpdaterSetup.exe", 0, ERROR_BAD_PATHNAME, Work::kRemoved,
     "the setup program's path"},
    {"FormatMessageW", "C:\\Temp\\zis3a0f12c\\PembloUpdater.exe", 0, ERROR_BAD_PATHNAME, Work::kRemoved,
     "the updater's path"},
    {"CreateFileW", nullptr, 1, 0, Work::kStays, "no tag for the setup program"},
    {"GetFileSizeEx", kOwn, 0, 0, Work::kStays, "no tag for either program"},
    {"CreateFileMappingW", kOwn, 0, 0, Work::kStays, "no tag for either program"},
    {"MapViewOfFile", kOwn, 0, 0, Work::kStays, "no tag for either program"},
    {"HeapAlloc", nullptr, 1, 0, Work::kStays, "no tag for the setup program"},
    {"UnmapViewOfFile", nullptr, 1, 0, Work::kStays, "not consulted"},
    {"CloseHandle", kOwn, 0, 0, Work::kStays, "the tag's file and mapping: not consulted"},
    {"FormatMessageW", "-install -extra \"abc\"", 0, ERROR_INVALID_DATA, Work::kRemoved, "the setup command line"},
    {"GetModuleHandleW", "", 0, 0, Work::kStays, "the owner windows' module: a system class needs none"},
    {"CreateWindowExW", nullptr, 1, kDenied, Work::kRemoved, "no owner window for the setup run"},
    {"ShellExecuteExW", kSetupRun, 0, kDenied, Work::kRemoved, "the setup start"},
    {"DestroyWindow", nullptr, 1, 0, Work::kStays, "not consulted"},
    {"WaitForSingleObjectEx", kSetupRun, 0, ERROR_TIMEOUT, Work::kRemoved, "the wait"},
    {"GetExitCodeProcess", kSetupRun, 0, kDenied, Work::kRemoved, "the exit code"},
    {"CloseHandle", kSetupRun, 0, 0, Work::kStays, "not consulted"},

    // The hand-over.
    {"CreateWindowExW", nullptr, 2, kDenied, Work::kRemoved, "no owner window for the restart run"},
    {"ShellExecuteExW", kRestartRun, 0, kDenied, Work::kRemoved, "the restart run"},
    {"WaitForSingleObjectEx", kRestartRun, 0, 0, Work::kStays, "a restart run's time-out is no failure"},
    {"CloseHandle", kRestartRun, 0, 0, Work::kStays, "not consulted"},
    {"CreateFileW", nullptr, 2, 0, Work::kStays, "no tag for the hand-over"},
    {"HeapAlloc", nullptr, 2, 0, Work::kStays, "no tag for the hand-over"},
    {"FormatMessageW", "-trampoline -t \"C:\\Temp\\zis3a0f12c\" -extra \"abc\"", 0, ERROR_INVALID_DATA,
     Work::kRemoved, "the hand-over command line"},
    {"CreateWindowExW", nullptr, 3, kDenied, Work::kRemoved, "no owner window for the hand-over"},
    {"ShellExecuteExW", kHandOverRun, 0, kDenied, Work::kRemoved, "the hand-over run"},
    {"WaitForSingleObjectEx", kHandOverRun, 0, 0, Work::kStays, "a hand-over's time-out is no failure"},
    {"CloseHandle", kHandOverRun, 0, 0, Work::kStays, "not consulted"},
};

bool Covers(const Fault& f, const std::string& op, int nth, const std::string& subject) {
  return op == f.op && (f.subject != nullptr ? subject == f.subject : nth == f.nth);
}

// Whether the run made a call that the row fails: a row whose subject no
// call has would pass without testing anything.
bool MadeACallOf(const Fault& f) {
  std::map<std::string, int> counts;
  for (size_t i = 0; i < fake::Calls().size(); ++i)
    if (Covers(f, fake::Calls()[i], ++counts[fake::Calls()[i]], fake::Subjects()[i])) return true;
  return false;
}

// The row's test name: the operation, then the words and numbers of its
// subject, or its place.
std::string RowName(const Fault& f) {
  std::string about = f.subject == nullptr ? std::to_string(f.nth) : *f.subject ? f.subject : "own module";
  std::string name = f.op;
  bool gap = true;
  for (char c : about) {
    if (!isalnum((unsigned char)c)) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.op << " " << (f.subject != nullptr ? std::string("\"") + f.subject + "\"" : "#" + std::to_string(f.nth))
      << " (" << f.why << ")";
}

class FaultSweepTest : public FakeTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultSweepTest, EndsWithItsCodeAndNothingLeftOver) {
  const Fault& f = GetParam();
  Arrange();
  if (f.subject != nullptr)
    fake::FailCallOn(f.op, f.subject, kDenied);
  else
    fake::FailCall(f.op, f.nth, kDenied);
  EXPECT_EQ(f.exit_code, RunInstall());
  EXPECT_TRUE(MadeACallOf(f)) << "no call of the run is the row's";

  switch (f.work) {
    case Work::kNeverCreated:
      EXPECT_TRUE(fake::DirectoryCreations().empty() || !fake::DirectoryExists(kWork));
      EXPECT_TRUE(fake::FileOperations().empty());
      break;
    case Work::kRemoved:
      EXPECT_FALSE(fake::DirectoryExists(kWork));
      EXPECT_EQ(1u, fake::FileOperations().size());
      break;
    case Work::kStays:
      EXPECT_TRUE(fake::DirectoryExists(kWork));
      EXPECT_TRUE(fake::FileOperations().empty());
      break;
  }
  EXPECT_EQ(f.exit_code != 0 ? 1u : 0u, fake::MessageBoxes().size()) << "interactive: one report per failure";
  if (!Covers(f, "SetCurrentDirectoryW", 0, "C:\\Downloads")) {
    EXPECT_EQ(kStart, fake::CurrentDirectory());
  }
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweepTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return RowName(info.param); });

// The table above must reach every call that can fail: a new platform call
// in the run fails this test until the table says how the run ends then.
TEST_F(FakeTest, FaultSweepCoversEveryCallOfTheRun) {
  Arrange();
  ASSERT_EQ(0u, RunInstall());
  const std::vector<std::string>& calls = fake::Calls();
  std::map<std::string, int> counts;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& op = calls[i];
    int nth = ++counts[op];
    if (op == "GetLastError" || op == "SetLastError" || op == "GetTickCount" || op == "GetProcessHeap" ||
        op == "HeapFree")
      continue;  // they cannot fail
    // Nobody reads their outcome, and they tell their calls apart by nothing: the first stands for all.
    if ((op == "UnmapViewOfFile" || op == "DestroyWindow") && nth > 1) continue;
    bool found = false;
    for (const Fault& f : kFaults) found = found || Covers(f, op, nth, fake::Subjects()[i]);
    EXPECT_TRUE(found) << op << " \"" << fake::Subjects()[i] << "\" (call #" << nth
                       << ") has no row in the fault table";
  }
}

// The two calls that only a failing run makes: the report's own, and the
// removal of the work directory. Their failures change nothing else.
TEST_F(FakeTest, FailuresOfTheCleanUpAndTheReportKeepTheRunsCode) {
  for (const char* op : {"SHFileOperationW", "MessageBoxW"}) {
    Arrange();
    fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.ends = false; return p; }());
    fake::FailCall(op, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ((DWORD)ERROR_TIMEOUT, RunInstall()) << op;
    EXPECT_EQ(1, fake::CallCount("MessageBoxW")) << op;
    ExpectNothingHeld();
  }
}

}  // namespace
