/*
 * Tests RunProcessAndWait and ShellExecuteWithOwner against the fake platform, where a registered
 * fake::Program decides how a shell start of that file name behaves: its exit code, start error,
 * whether it ends and whether it yields a process handle. Run fixes the program, parameters,
 * directory and show mode, so each test varies only the time limit and the exit code place. The
 * checks read the fake's records of starts, windows and calls to confirm the returned error, that
 * the exit code is written only on success, and that every handle and the owner window are gone
 * afterwards.
 */
#include "system/run_process.h"

#include "tests/fake/test_support.h"

namespace {

const char16_t kProgram[] = u"C:\\Temp\\zis1\\PembloUpdaterSetup.exe";

class RunProcessTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    // The file must exist for the start to find it; how it behaves once started comes from
    // Program.
    fake::AddFile(kProgram, "MZ");
  }
  // Keyed by the bare file name; with no program set the start fails with ERROR_FILE_NOT_FOUND, as
  // a test below shows.
  void Program(const fake::Program& program) { fake::SetProgram(u"PembloUpdaterSetup.exe", program); }
  DWORD Run(DWORD time_limit, DWORD* exit_code) {
    return RunProcessAndWait(W(kProgram), W(u"-install "), W(u"C:\\Temp\\zis1"), SW_SHOWNORMAL,
                             time_limit, exit_code);
  }
};

TEST_F(RunProcessTest, StartsWaitsAndReadsTheExitCode) {
  fake::Program program;
  // The run still returns 0: the result reports the start and the wait, while the program's own
  // exit code only goes to the place.
  program.exit_code = 0x80070005;
  Program(program);
  DWORD exit_code = kSentinel;
  EXPECT_EQ(0u, Run(1200000, &exit_code));
  EXPECT_EQ(0x80070005u, exit_code);

  ASSERT_EQ(1u, fake::Starts().size());
  const fake::Start& start = fake::Starts()[0];
  EXPECT_EQ(sizeof(SHELLEXECUTEINFOW), start.cb_size);
  EXPECT_EQ(0x440u, start.mask) << "keeps the process handle, shows no error UI";
  EXPECT_NE(nullptr, start.owner);
  EXPECT_EQ(u"open", start.verb);
  EXPECT_EQ(kProgram, start.file);
  EXPECT_EQ(u"-install ", start.parameters);
  EXPECT_EQ(u"C:\\Temp\\zis1", start.directory);
  EXPECT_EQ(SW_SHOWNORMAL, start.show);
  EXPECT_EQ(1200000u, start.time_limit);
  // The process handle the start returned was closed before the function returned.
  EXPECT_TRUE(start.handle_closed);
  ExpectNothingHeld();
}

// A shell start's UI needs an owner; the one made for it is never shown, and
// it is gone before the wait: a top-level window whose thread pumps no
// messages would stall whoever broadcasts to every window while it waits.
TEST_F(RunProcessTest, TheStartsOwnerIsAHiddenWindowGoneBeforeTheWait) {
  Program({});
  EXPECT_EQ(0u, Run(5, nullptr));
  ASSERT_EQ(1u, fake::Windows().size());
  const fake::Window& w = fake::Windows()[0];
  const DWORD kVisible = 0x10000000;  // WS_VISIBLE
  EXPECT_EQ(0u, w.style & kVisible);
  EXPECT_EQ(w.handle, fake::Starts()[0].owner);
  EXPECT_TRUE(fake::Starts()[0].waited);
  // Counts windows alive when the wait began, so 0 means the owner was destroyed before waiting,
  // not merely afterwards.
  EXPECT_EQ(0, fake::Starts()[0].windows_alive_at_wait);
  ExpectNothingHeld();
}

TEST_F(RunProcessTest, WithoutAnExitCodePlaceNoExitCodeIsRead) {
  Program({});
  EXPECT_EQ(0u, Run(INFINITE, nullptr));
  // With a null place the function does not call GetExitCodeProcess at all.
  EXPECT_EQ(0, fake::CallCount("GetExitCodeProcess"));
  EXPECT_EQ(INFINITE, fake::Starts()[0].time_limit);
}

TEST_F(RunProcessTest, FailedStartGivesTheStartsOwnErrorAndTouchesNothing) {
  // The fake's DestroyWindow resets the last error to 0, as a real one may.
  DWORD exit_code = kSentinel;
  EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, Run(5, &exit_code));  // no script: the file does not start
  // The sentinel surviving shows a failed start writes nothing to the exit code place.
  EXPECT_EQ(kSentinel, exit_code);
  EXPECT_EQ(0, fake::CallCount("WaitForSingleObjectEx"));
  EXPECT_EQ(0, fake::LiveWindows());

  fake::Program cancelled;
  cancelled.start_error = ERROR_CANCELLED;
  Program(cancelled);
  EXPECT_EQ((DWORD)ERROR_CANCELLED, Run(5, &exit_code));
  ExpectNothingHeld();
}

TEST_F(RunProcessTest, FailedStartWithoutALastErrorIsStillAFailure) {
  Program({});
  // The start fails but leaves the last error at 0; the function must still return a nonzero code,
  // here ERROR_GEN_FAILURE.
  fake::FailCall("ShellExecuteExW", 1, ERROR_SUCCESS);
  EXPECT_EQ((DWORD)ERROR_GEN_FAILURE, Run(5, nullptr));
}

// One wait outcome: the program's behaviour, an optional call to fail once, the error the run must
// return and whether the exit code was read.
struct WaitCase {
  const char* name;
  fake::Program program;
  const char* failing_op;
  DWORD expected;
  bool exit_code_read;
};

class RunProcessWaitTest : public RunProcessTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(RunProcessWaitTest, MapsTheWaitAndTheExitCodeRead) {
  const WaitCase& c = GetParam();
  Program(c.program);
  if (c.failing_op != nullptr) fake::FailCall(c.failing_op, 1, ERROR_ACCESS_DENIED);
  DWORD exit_code = kSentinel;
  EXPECT_EQ(c.expected, Run(0, &exit_code));
  if (c.expected != 0) {
    EXPECT_EQ(kSentinel, exit_code) << "the exit code place is left alone";
  }
  EXPECT_EQ(c.exit_code_read, fake::Starts()[0].exit_code_read);
  ExpectNothingHeld();
}

fake::Program Outlives() {
  fake::Program p;
  p.ends = false;
  return p;
}
fake::Program NoHandle() {
  fake::Program p;
  p.no_handle = true;
  return p;
}

// Each case but the last expects ERROR_TIMEOUT without an exit code read; only a failed exit code
// read returns that call's own error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunProcessWaitTest,
    ::testing::Values(WaitCase{"outlives_the_limit", Outlives(), nullptr, ERROR_TIMEOUT, false},
                      WaitCase{"wait_fails", {}, "WaitForSingleObjectEx", ERROR_TIMEOUT, false},
                      WaitCase{"no_process_handle", NoHandle(), nullptr, ERROR_TIMEOUT, false},
                      WaitCase{"exit_code_unreadable", {}, "GetExitCodeProcess", ERROR_ACCESS_DENIED, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunProcessTest, NoOwnerWindowMeansNoStart) {
  Program({});
  fake::FailCall("CreateWindowExW", 1, 1400);
  // The function returns the error CreateWindowExW left, and no start is attempted without an
  // owner.
  EXPECT_EQ(1400u, Run(5, nullptr));
  EXPECT_EQ(0, fake::CallCount("ShellExecuteExW"));
}

TEST_F(RunProcessTest, ShellExecuteWithOwnerKeepsACallersWindowAndLeavesZeroOnSuccess) {
  Program({});
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.hwnd = (HWND)(uintptr_t)0x777;
  info.lpFile = W(kProgram);
  // The sentinel shows that success sets the last error to 0 rather than leaving the earlier
  // value.
  SetLastError(kSentinel);
  EXPECT_TRUE(ShellExecuteWithOwner(&info));
  EXPECT_EQ(0u, GetLastError());
  EXPECT_EQ((HWND)(uintptr_t)0x777, fake::Starts()[0].owner);
  EXPECT_EQ(0, fake::CallCount("CreateWindowExW"));
  EXPECT_EQ(0, fake::CallCount("DestroyWindow"));
  // The caller owns info.hProcess, so the test closes it.
  CloseHandle(info.hProcess);
}

}  // namespace
