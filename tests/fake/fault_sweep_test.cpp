// Fails every platform call of a whole install in turn, the k-th call of each
// operation on its own, and checks how the run ends: its exit code, whether
// the work directory stays, and that nothing is left held or half-done.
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
  int nth;
  DWORD exit_code;
  Work work;
  const char* why;
};

// Every call the successful run makes, but those that cannot fail (the last
// error, the tick count, the process heap, HeapFree) and those whose outcome
// nobody reads by design (FreeLibrary, CloseHandle, UnmapViewOfFile,
// DestroyWindow), which are covered below all the same.
const Fault kFaults[] = {
    {"GetModuleHandleW", 1, 0, Work::kStays, "no KERNEL32 handle: GetTempPathW serves"},
    {"GetProcAddress", 1, 0, Work::kStays, "no GetTempPath2W: GetTempPathW serves"},
    {"GetModuleFileNameW", 1, ERROR_ACCESS_DENIED, Work::kNeverCreated, "the own path"},
    {"GetTempPath2W", 1, ERROR_ACCESS_DENIED, Work::kNeverCreated, "the temporary directory"},
    {"FormatMessageW", 1, ERROR_BAD_PATHNAME, Work::kNeverCreated, "the work directory's path"},
    {"SHCreateDirectoryExW", 1, ERROR_ACCESS_DENIED, Work::kNeverCreated, "creating the work directory"},
    {"LoadLibraryExW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "the module"},
    {"GetCurrentDirectoryW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "the saved directory"},
    {"SetCurrentDirectoryW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "into the work directory"},
    {"EnumResourceNamesW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "the enumeration"},
    {"FindResourceW", 1, 0, Work::kStays, "the document is passed over"},
    {"FindResourceW", 2, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater: the restart run cannot start"},
    {"FindResourceW", 3, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program: its run cannot start"},
    {"LoadResource", 1, 0, Work::kStays, "the document is passed over"},
    {"LoadResource", 2, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"LoadResource", 3, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"SizeofResource", 1, 0, Work::kStays, "an empty resource is no record: passed over"},
    {"SizeofResource", 2, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"SizeofResource", 3, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"LockResource", 1, 0, Work::kStays, "the document is passed over"},
    {"LockResource", 2, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no updater"},
    {"LockResource", 3, ERROR_FILE_NOT_FOUND, Work::kRemoved, "no setup program"},
    {"CreateFileA", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "a file"},
    {"CreateFileA", 3, ERROR_ACCESS_DENIED, Work::kRemoved, "the last file"},
    {"WriteFile", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "a write"},
    {"WriteFile", 3, ERROR_ACCESS_DENIED, Work::kRemoved, "the last write"},
    {"SetCurrentDirectoryW", 2, 0, Work::kStays, "restoring the directory: not consulted"},
    {"FormatMessageW", 2, ERROR_BAD_PATHNAME, Work::kRemoved, "the setup program's path"},
    {"FormatMessageW", 3, ERROR_BAD_PATHNAME, Work::kRemoved, "the updater's path"},
    {"CreateFileW", 1, 0, Work::kStays, "no tag for the setup program"},
    {"GetFileSizeEx", 1, 0, Work::kStays, "no tag"},
    {"CreateFileMappingW", 1, 0, Work::kStays, "no tag"},
    {"MapViewOfFile", 1, 0, Work::kStays, "no tag"},
    {"HeapAlloc", 1, 0, Work::kStays, "no tag"},
    {"FormatMessageW", 4, ERROR_INVALID_DATA, Work::kRemoved, "the setup command line"},
    {"CreateWindowExW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "no owner window"},
    {"ShellExecuteExW", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "the setup start"},
    {"WaitForSingleObjectEx", 1, ERROR_TIMEOUT, Work::kRemoved, "the wait"},
    {"GetExitCodeProcess", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "the exit code"},
    {"CreateWindowExW", 2, ERROR_ACCESS_DENIED, Work::kRemoved, "the restart run"},
    {"ShellExecuteExW", 2, ERROR_ACCESS_DENIED, Work::kRemoved, "the restart run"},
    {"WaitForSingleObjectEx", 2, 0, Work::kStays, "a restart run's time-out is no failure"},
    {"CreateFileW", 2, 0, Work::kStays, "no tag for the hand-over"},
    {"HeapAlloc", 2, 0, Work::kStays, "no tag"},
    {"FormatMessageW", 5, ERROR_INVALID_DATA, Work::kRemoved, "the hand-over command line"},
    {"CreateWindowExW", 3, ERROR_ACCESS_DENIED, Work::kRemoved, "the hand-over run"},
    {"ShellExecuteExW", 3, ERROR_ACCESS_DENIED, Work::kRemoved, "the hand-over run"},
    {"WaitForSingleObjectEx", 3, 0, Work::kStays, "a hand-over's time-out is no failure"},
    {"FreeLibrary", 1, 0, Work::kStays, "not consulted"},
    {"CloseHandle", 1, ERROR_ACCESS_DENIED, Work::kRemoved, "a written file's close: a deferred write failed"},
    {"CloseHandle", 10, 0, Work::kStays, "not consulted"},
    {"UnmapViewOfFile", 1, 0, Work::kStays, "not consulted"},
    {"DestroyWindow", 1, 0, Work::kStays, "not consulted"},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.op << " #" << f.nth << " (" << f.why << ")"; }

class FaultSweepTest : public FakeTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultSweepTest, EndsWithItsCodeAndNothingLeftOver) {
  const Fault& f = GetParam();
  Arrange();
  fake::FailCall(f.op, f.nth, ERROR_ACCESS_DENIED);
  EXPECT_EQ(f.exit_code, RunInstall());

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
  if (std::string(f.op) != "SetCurrentDirectoryW" || f.nth != 2) {
    EXPECT_EQ(kStart, fake::CurrentDirectory());
  }
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweepTest, ::testing::ValuesIn(kFaults));

// The table above must reach every call that can fail: a new platform call
// in the run fails this test until the table says how the run ends then.
TEST_F(FakeTest, FaultSweepCoversEveryCallOfTheRun) {
  Arrange();
  ASSERT_EQ(0u, RunInstall());
  std::map<std::string, int> calls;
  for (const std::string& op : fake::Calls()) ++calls[op];
  for (const char* never_fails : {"GetLastError", "SetLastError", "GetTickCount", "GetProcessHeap", "HeapFree"})
    calls.erase(never_fails);
  for (const char* not_consulted : {"CloseHandle", "UnmapViewOfFile", "DestroyWindow"}) calls[not_consulted] = 1;
  for (const char* same_as_the_first : {"CreateFileA", "WriteFile", "GetModuleHandleW", "GetFileSizeEx",
                                        "CreateFileMappingW", "MapViewOfFile"})
    calls[same_as_the_first] = 1;  // each call does the same; the first (and last) stand for all
  for (const auto& [op, count] : calls) {
    for (int k = 1; k <= count; ++k) {
      bool found = false;
      for (const Fault& f : kFaults) {
        if (op == f.op && k == f.nth) found = true;
      }
      EXPECT_TRUE(found) << op << " call #" << k << " has no row in the fault table";
    }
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
