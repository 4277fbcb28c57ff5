/*
 * Drives the stub's whole install through wWinMain against the fake platform and checks how each
 * run ends. SetUp gives every test an unsigned own image, so no tag, three resource records
 * (document, updater, setup program), a temporary path and tick count that fix the work
 * directory's name, the report strings, and two programs that exit with 0. Each OutcomeCase may
 * change that arrangement through its arrange hook, then states the exit code, the work
 * directory's fate, whether one report box appears and every program start in order, as rendered
 * by Starts. Two more tests check the work directory's creation and the silent mode's file reads.
 */
#include "stubs/exestub/install_sequence.h"

#include "payload/payload_record.h"
#include "tests/unit/pe_image.h"
#include "tests/fake/report_strings.h"
#include "stubs/exestub/resource.h"
#include "tests/fake/test_support.h"
#include "system/work_directory_security.h"

namespace {

const char16_t kOwnPath[] = u"C:\\Downloads\\exestub.exe";
const char16_t kStartDirectory[] = u"C:\\Downloads";
const char16_t kTemp[] = u"C:\\Users\\u\\Temp\\";
const DWORD kTicks = 0x3a0f12c;
// The work directory the runs are expected to use: the temporary path, then "zis" and kTicks in
// lower-case hex, so 0x3a0f12c gives zis3a0f12c.
const std::u16string kWork = u"C:\\Users\\u\\Temp\\zis3a0f12c";

// Replaces the own image with a signed one carrying `tag` in the record form, so the stub finds an
// installer tag; SetUp's unsigned image carries none.
void SetTag(const std::string& tag) {
  fake::AddFile(kOwnPath, pe_image::StampTag(pe_image::SignedImage(1203), tag));
}

// A program that ends on its own with `code`; every other Program field keeps its default.
fake::Program ExitsWith(DWORD code) {
  fake::Program p;
  p.exit_code = code;
  return p;
}

// One start as "file|parameters|show|time limit", the limit "-" when no wait took place.
std::vector<std::u16string> Starts() {
  std::vector<std::u16string> out;
  for (const fake::Start& s : fake::Starts()) {
    // A start the stub never waited on, such as one whose ShellExecuteExW failed, shows "-"
    // instead of a limit.
    std::string show = std::to_string(s.show), limit = s.waited ? std::to_string(s.time_limit) : "-";
    // Only the file name after the last backslash is kept; with no backslash, rfind gives npos and
    // npos + 1 wraps to 0, which keeps the whole name.
    out.push_back(s.file.substr(s.file.rfind(u'\\') + 1) + u"|" + s.parameters + u"|" +
                  std::u16string(show.begin(), show.end()) + u"|" + std::u16string(limit.begin(), limit.end()));
  }
  return out;
}

// The interactive setup run: show code 1 and a wait of at most 2400000 ms. With no tag, its
// parameters end in a blank after -install.
const std::u16string kSetupInteractive = u"PembloUpdaterSetup.exe|-install |1|2400000";
const std::u16string kSetupInteractiveNoWait = u"PembloUpdaterSetup.exe|-install |1|-";
// The restart run starts hidden (show 0) and is waited on for at most 60000 ms. The hand-over
// names the work directory in quotes.
const std::u16string kRestart = u"PembloUpdater.exe|-trampoline -restart_ieuser|0|60000";
const std::u16string kHandOver = u"PembloUpdater.exe|-trampoline -t \"" + kWork + u"\"|1|60000";
// The cancel run's limit, 4294967295, is 0xFFFFFFFF, the platform's INFINITE wait.
const std::u16string kCancel = u"PembloUpdater.exe|-call -extra error=-2143158244|1|4294967295";
// A silent setup start: "-install -silent", two blanks, then whatever followed -au on the stub's
// command line, kept as is. "-au /x" thus adds " /x" after those blanks. The default limit is
// 1200000 ms; a start never waited on passes "-".
std::u16string SilentSetup(const std::u16string& rest, const char16_t* limit = u"1200000") {
  return u"PembloUpdaterSetup.exe|-install -silent  " + rest + u"|1|" + limit;
}

// kLeftAlone: the directory existed before the run, which must leave it and ask for no removal.
// kStays: the run ends with the extracted files still in place.
enum class WorkDirectory { kNeverCreated, kRemoved, kStays, kLeftAlone };

// One outcome row: an optional arrange hook run before the stub, the exit code wWinMain must
// return, the work directory's fate, whether exactly one report box appears, and the rendered
// starts in order.
struct OutcomeCase {
  const char* name;
  std::u16string command_line;
  void (*arrange)();
  DWORD exit_code;
  WorkDirectory work_directory;
  bool report;
  std::vector<std::u16string> starts;
};

// Lets gtest print a row by its name alone, instead of its raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class InstallSequenceTest : public FakeTest, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  // Each test starts from FakeTest's reset state and arranges a full successful interactive
  // install. A case's arrange hook runs later, in the test body, so it can override any part of
  // this.
  void SetUp() override {
    FakeTest::SetUp();
    fake::SetModuleFileName(kOwnPath);
    // Unsigned, so the tag reader finds nothing unless a case calls SetTag.
    fake::AddFile(kOwnPath, "MZ unsigned");
    // Resource IDs 1000 to 1002 hold the records in the order the stub extracts them and FilesIn
    // later lists them.
    fake::SetResources(kOwnPath, {{1000, RecordBytes("readme.txt", "read me")},
                                  {1001, RecordBytes("PembloUpdater.exe", "MZ updater")},
                                  {1002, RecordBytes("PembloUpdaterSetup.exe", "MZ setup")}});
    fake::SetTempPath(kTemp);
    fake::AddDirectory(kTemp);
    // The tick count fixes the work directory's name, kWork.
    fake::SetTickCount(kTicks);
    fake::SetCurrentDirectoryPath(kStartDirectory);
    fake::SetString(IDS_UPDATER_TITLE, REPORT_TITLE);
    fake::SetString(IDS_INSTALL_FAILED, REPORT_FORMAT);
    // Both programs exit with 0, so an unchanged run is the interactive success: the setup run,
    // the restart run, then the hand-over.
    fake::SetProgram(u"PembloUpdaterSetup.exe", ExitsWith(0));
    fake::SetProgram(u"PembloUpdater.exe", ExitsWith(0));
  }

  static DWORD Run(const std::u16string& command_line) {
    // A writable copy: wWinMain takes the command line as LPWSTR.
    std::u16string text = command_line;  // NOLINT(performance-unnecessary-copy-initialization)
    return (DWORD)wWinMain(fake::Instance(), nullptr, const_cast<WCHAR*>(W(text.c_str())), 10);
  }
};

// Runs one outcome row end to end. Every row, failures included, must also give back the start
// directory and leave no handle or heap block held.
TEST_P(InstallSequenceTest, EndsWithItsExitCodeWorkDirectoryAndReport) {
  const OutcomeCase& c = GetParam();
  if (c.arrange != nullptr) c.arrange();
  // Taken before the run so that kLeftAlone can tell a directory the run found from one it made.
  bool existed = fake::DirectoryExists(kWork);

  EXPECT_EQ(c.exit_code, Run(c.command_line));

  // The directory this run made, where it got that far.
  std::u16string work = fake::DirectoryCreations().empty() ? kWork : fake::DirectoryCreations()[0].path;
  switch (c.work_directory) {
    case WorkDirectory::kNeverCreated:
      EXPECT_FALSE(fake::DirectoryExists(kWork));
      EXPECT_TRUE(fake::FileOperations().empty()) << "nothing of the run's own to remove";
      break;
    case WorkDirectory::kLeftAlone:
      EXPECT_TRUE(existed && fake::DirectoryExists(kWork));
      EXPECT_TRUE(fake::FileOperations().empty());
      break;
    case WorkDirectory::kRemoved:
      EXPECT_FALSE(fake::DirectoryExists(work));
      // ASSERT, because the next line reads the first removal. That removal must name exactly the
      // directory this run created, nothing wider.
      ASSERT_EQ(1u, fake::FileOperations().size());
      EXPECT_EQ(std::vector<std::u16string>{work}, fake::FileOperations()[0].from);
      break;
    case WorkDirectory::kStays:
      EXPECT_TRUE(fake::DirectoryExists(kWork));
      // kStays needs the extracted setup program still present, not just the directory.
      EXPECT_TRUE(fake::FileExists(kWork + u"\\PembloUpdaterSetup.exe"));
      EXPECT_TRUE(fake::FileOperations().empty());
      break;
  }

  if (c.report) {
    ASSERT_EQ(1u, fake::MessageBoxes().size());
    char digits[16];
    // The report shows the code in lower-case hex closed by a parenthesis: 87 becomes "0x57)", and
    // 0x80070005 stays "0x80070005)". At most 11 characters plus the terminator fit in 16.
    snprintf(digits, sizeof(digits), "0x%x)", (unsigned)c.exit_code);
    // Widened char by char; the digits are ASCII, so each maps to the same char16_t.
    std::u16string code(digits, digits + strlen(digits));
    EXPECT_NE(std::u16string::npos, fake::MessageBoxes()[0].text.find(code)) << "expected " << digits;
  } else {
    EXPECT_TRUE(fake::MessageBoxes().empty());
  }
  EXPECT_EQ(c.starts, Starts());
  EXPECT_EQ(kStartDirectory, fake::CurrentDirectory());
  ExpectNothingHeld();
}

// Start of a tagged interactive setup start; the tag follows in quotes, then the closing quote,
// show and limit.
const std::u16string kTagPrefix = u"PembloUpdaterSetup.exe|-install -extra \"";

// A setup exit code with the top bit set ends the run with that code and no report, while a
// positive one such as 1 counts as success. A silent -au run never shows a box. Restart and
// hand-over time-outs are no failure. In program_path_of_263, the temporary path "C:\" + 226 + "\"
// is 230 characters, the work path 240, and the setup program's path 240 + 1 + 22 = 263.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallSequenceTest,
    ::testing::Values(
        // Successful ends.
        OutcomeCase{"interactive_success", u"", nullptr, 0, WorkDirectory::kStays, false,
                    {kSetupInteractive, kRestart, kHandOver}},
        OutcomeCase{"positive_setup_exit_code_is_success", u"",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", ExitsWith(1)); }, 0,
                    WorkDirectory::kStays, false, {kSetupInteractive, kRestart, kHandOver}},
        OutcomeCase{"silent_success", u"-au", nullptr, 0, WorkDirectory::kStays, false, {SilentSetup(u"")}},
        OutcomeCase{"silent_pass_through", u"-au /x", nullptr, 0, WorkDirectory::kStays, false,
                    {SilentSetup(u" /x")}},
        OutcomeCase{"silent_any_case_trailing_blank", u"-AU ", nullptr, 0, WorkDirectory::kStays, false,
                    {SilentSetup(u" ")}},
        OutcomeCase{"silent_mixed_case", u"-aU", nullptr, 0, WorkDirectory::kStays, false, {SilentSetup(u"")}},
        OutcomeCase{"restart_run_times_out", u"",
                    [] { fake::FailCall("WaitForSingleObjectEx", 2, ERROR_SUCCESS); }, 0,
                    WorkDirectory::kStays, false, {kSetupInteractive, kRestart, kHandOver}},
        OutcomeCase{"hand_over_times_out", u"",
                    [] { fake::SetProgram(u"PembloUpdater.exe", [] { fake::Program p; p.ends = false; return p; }()); },
                    0, WorkDirectory::kStays, false, {kSetupInteractive, kRestart, kHandOver}},

        // The command line.
        OutcomeCase{"malformed_aux", u"-aux", nullptr, 87, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"malformed_a", u"-a", nullptr, 87, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"malformed_hyphen", u"-", nullptr, 87, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"malformed_tab_after_switch", u"-au\t/x", nullptr, 87, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"malformed_word", u"install", nullptr, 87, WorkDirectory::kNeverCreated, true, {}},

        // Before anything exists.
        OutcomeCase{"own_path_fails", u"", [] { fake::FailCall("GetModuleFileNameW", 1, 5); }, 5,
                    WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"own_path_fails_silent", u"-au", [] { fake::FailCall("GetModuleFileNameW", 1, 5); }, 5,
                    WorkDirectory::kNeverCreated, false, {}},
        OutcomeCase{"own_path_fails_without_last_error", u"",
                    [] { fake::FailCall("GetModuleFileNameW", 1, ERROR_SUCCESS); }, ERROR_GEN_FAILURE,
                    WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"own_path_truncated", u"",
                    [] { fake::SetModuleFileName(u"C:\\" + std::u16string(300, u'p') + u".exe"); },
                    ERROR_INSUFFICIENT_BUFFER, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"temp_path_fails", u"", [] { fake::FailCall("GetTempPath2W", 1, 3); }, 3,
                    WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"temp_path_longer_than_buffer", u"",
                    [] { fake::SetTempPath(u"C:\\" + std::u16string(300, u't') + u"\\"); },
                    ERROR_INSUFFICIENT_BUFFER, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"work_path_of_260", u"",
                    [] { fake::SetTempPath(u"C:\\" + std::u16string(252, u't') + u"\\"); },  // 256 characters
                    ERROR_BAD_PATHNAME, WorkDirectory::kNeverCreated, true, {}},
        OutcomeCase{"work_directory_exists", u"", [] { fake::AddDirectory(kWork); }, ERROR_ALREADY_EXISTS,
                    WorkDirectory::kLeftAlone, true, {}},
        OutcomeCase{"work_directory_not_created", u"", [] { fake::FailCall("SHCreateDirectoryExW", 1, 5); }, 5,
                    WorkDirectory::kNeverCreated, true, {}},

        // The work directory exists and is removed.
        OutcomeCase{"extraction_fails", u"", [] { fake::FailCall("WriteFile", 2, 112); }, 112,
                    WorkDirectory::kRemoved, true, {}},
        OutcomeCase{"extraction_meets_a_bad_record", u"",
                    [] { fake::SetResources(kOwnPath, {{1000, RecordBytes("..\\evil.exe", "X")}}); },
                    ERROR_INVALID_DATA, WorkDirectory::kRemoved, true, {}},
        OutcomeCase{"program_path_of_263", u"",
                    [] { fake::SetTempPath(u"C:\\" + std::u16string(226, u't') + u"\\"); },  // work path of 240
                    ERROR_BAD_PATHNAME, WorkDirectory::kRemoved, true, {}},
        OutcomeCase{"setup_command_line_too_long", u"-au " + std::u16string(65530, u'x'), nullptr,
                    ERROR_INVALID_DATA, WorkDirectory::kRemoved, false, {}},

        // The setup run.
        OutcomeCase{"setup_start_fails", u"", [] { fake::FailCall("ShellExecuteExW", 1, 5); }, 5,
                    WorkDirectory::kRemoved, true, {kSetupInteractiveNoWait}},
        OutcomeCase{"setup_program_missing", u"",
                    [] { fake::SetResources(kOwnPath, {{1001, RecordBytes("PembloUpdater.exe", "MZ")}}); },
                    ERROR_FILE_NOT_FOUND, WorkDirectory::kRemoved, true, {kSetupInteractiveNoWait}},
        OutcomeCase{"setup_times_out", u"",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.ends = false; return p; }()); },
                    ERROR_TIMEOUT, WorkDirectory::kRemoved, true, {kSetupInteractive}},
        OutcomeCase{"setup_exit_code_unreadable", u"", [] { fake::FailCall("GetExitCodeProcess", 1, 6); }, 6,
                    WorkDirectory::kRemoved, true, {kSetupInteractive}},
        OutcomeCase{"setup_negative_exit_code", u"",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", ExitsWith(0x80070005)); }, 0x80070005,
                    WorkDirectory::kRemoved, false, {kSetupInteractive}},
        OutcomeCase{"setup_negative_exit_code_silent", u"-au",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", ExitsWith(0xFFFFFFFF)); }, 0xFFFFFFFF,
                    WorkDirectory::kRemoved, false, {SilentSetup(u"")}},
        OutcomeCase{"setup_fails_silent_no_report", u"-au", [] { fake::FailCall("ShellExecuteExW", 1, 5); }, 5,
                    WorkDirectory::kRemoved, false, {SilentSetup(u"", u"-")}},

        // The hand-over.
        OutcomeCase{"restart_run_fails", u"", [] { fake::FailCall("ShellExecuteExW", 2, 5); }, 5,
                    WorkDirectory::kRemoved, true,
                    {kSetupInteractive, u"PembloUpdater.exe|-trampoline -restart_ieuser|0|-"}},
        OutcomeCase{"hand_over_fails", u"", [] { fake::FailCall("ShellExecuteExW", 3, 5); }, 5,
                    WorkDirectory::kRemoved, true,
                    {kSetupInteractive, kRestart, u"PembloUpdater.exe|-trampoline -t \"" + kWork + u"\"|1|-"}},

        // A cancelled setup start.
        OutcomeCase{"cancelled", u"",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.start_error = ERROR_CANCELLED; return p; }()); },
                    ERROR_CANCELLED, WorkDirectory::kRemoved, false, {kSetupInteractiveNoWait, kCancel}},
        OutcomeCase{"cancelled_silent", u"-au",
                    [] { fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.start_error = ERROR_CANCELLED; return p; }()); },
                    ERROR_CANCELLED, WorkDirectory::kRemoved, false, {SilentSetup(u"", u"-"), kCancel}},
        OutcomeCase{"cancel_report_fails", u"",
                    [] {
                      // The setup start is cancelled, so the stub starts the updater with -call to
                      // report it. That second ShellExecuteExW fails, which brings a report box
                      // but keeps ERROR_CANCELLED as the exit code.
                      fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.start_error = ERROR_CANCELLED; return p; }());
                      fake::FailCall("ShellExecuteExW", 2, 5);
                    },
                    ERROR_CANCELLED, WorkDirectory::kRemoved, true,
                    {kSetupInteractiveNoWait, u"PembloUpdater.exe|-call -extra error=-2143158244|1|-"}},

        // The installer tag.
        OutcomeCase{"interactive_tagged", u"", [] { SetTag("abc"); }, 0, WorkDirectory::kStays, false,
                    {kTagPrefix + u"abc\"|1|2400000", kRestart,
                     u"PembloUpdater.exe|-trampoline -t \"" + kWork + u"\" -extra \"abc\"|1|60000"}},
        OutcomeCase{"silent_passes_no_tag_to_setup", u"-au", [] { SetTag("abc"); }, 0, WorkDirectory::kStays,
                    false, {SilentSetup(u"")}},
        OutcomeCase{"cancelled_tagged", u"-au",
                    [] {
                      // A silent run passes no tag to setup, yet the cancel run still gets it,
                      // joined to its error text by & inside quotes.
                      SetTag("abc");
                      fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.start_error = ERROR_CANCELLED; return p; }());
                    },
                    ERROR_CANCELLED, WorkDirectory::kRemoved, false,
                    {SilentSetup(u"", u"-"), u"PembloUpdater.exe|-call -extra \"error=-2143158244&abc\"|1|4294967295"}},
        OutcomeCase{"setup_command_line_too_long_for_tag", u"", [] { SetTag(std::string(65534, 't')); },
                    ERROR_INVALID_DATA, WorkDirectory::kRemoved, true, {}},
        OutcomeCase{"hand_over_command_line_too_long_for_tag", u"", [] { SetTag(std::string(65500, 't')); },
                    ERROR_INVALID_DATA, WorkDirectory::kRemoved, true,
                    {kTagPrefix + std::u16string(65500, u't') + u"\"|1|2400000", kRestart}},
        OutcomeCase{"cancel_report_keeps_going_without_a_tag_too_long", u"-au",
                    [] {
                      // A 65534-byte tag does not fit the cancel run's command line. The run goes
                      // ahead with the untagged cancel parameters instead of failing.
                      SetTag(std::string(65534, 't'));
                      fake::SetProgram(u"PembloUpdaterSetup.exe", [] { fake::Program p; p.start_error = ERROR_CANCELLED; return p; }());
                    },
                    ERROR_CANCELLED, WorkDirectory::kRemoved, false, {SilentSetup(u"", u"-"), kCancel}},

        // The report itself cannot load its strings.
        OutcomeCase{"report_strings_missing", u"",
                    [] {
                      // With the failure format string empty, no report can be made. The run then
                      // ends with ERROR_RESOURCE_NAME_NOT_FOUND in place of the own path's error
                      // 5, and shows no box.
                      fake::SetString(IDS_INSTALL_FAILED, u"");
                      fake::FailCall("GetModuleFileNameW", 1, 5);
                    },
                    ERROR_RESOURCE_NAME_NOT_FOUND, WorkDirectory::kNeverCreated, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A silent run creates exactly one directory, the expected name under the temporary path, with no
// owner window and with a non-inheritable descriptor equal to kWorkDirectoryDescriptor byte for
// byte. It extracts the three records into it in resource order and starts setup with it as the
// working directory.
TEST_F(InstallSequenceTest, NamesAndCreatesTheWorkDirectoryInTheTemporaryDirectory) {
  EXPECT_EQ(0u, Run(u"-au"));
  ASSERT_EQ(1u, fake::DirectoryCreations().size());
  const fake::DirectoryCreation& created = fake::DirectoryCreations()[0];
  EXPECT_EQ(nullptr, created.owner);
  EXPECT_EQ(kWork, created.path);
  ASSERT_TRUE(created.has_security) << "a protected descriptor, not the temporary directory's";
  EXPECT_FALSE(created.inherit_handle);
  EXPECT_EQ(std::vector<uint8_t>(kWorkDirectoryDescriptor, kWorkDirectoryDescriptor + sizeof(kWorkDirectoryDescriptor)),
            created.descriptor);
  EXPECT_EQ((std::vector<std::u16string>{u"readme.txt", u"PembloUpdater.exe", u"PembloUpdaterSetup.exe"}),
            fake::FilesIn(kWork));
  EXPECT_EQ(u"C:\\Users\\u\\Temp\\zis3a0f12c", fake::Starts()[0].directory);
}

// SetTag replaces SetUp's unsigned image. A silent setup command line takes no tag, so the run
// must not even open the own file.
TEST_F(InstallSequenceTest, SilentModeNeverReadsTheTagForTheSetupRun) {
  SetTag("abc");
  EXPECT_EQ(0u, Run(u"-au"));
  // Every file open is checked by name, so any read of the own image, a tag read included, fails
  // the test.
  for (const fake::FileOpen& open : fake::FileOpens()) EXPECT_NE(kOwnPath, open.name);
}

}  // namespace
