/*
 * Checks ShowFailureReport: it loads the title and the format from the instance's strings, formats
 * the code into the message, shows one MB_OK box with no owner, and returns the code, or the
 * loading error that stopped it.
 */
#include "stubs/exestub/failure_report.h"

#include "tests/fake/report_strings.h"
#include "tests/fake/test_support.h"

namespace {

class FailureReportTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    fake::SetString(IDS_UPDATER_TITLE, REPORT_TITLE);
    fake::SetString(IDS_INSTALL_FAILED, REPORT_FORMAT);
  }
};

TEST_F(FailureReportTest, ShowsTheCodeInLowercaseHexUnderTheTitle) {
  struct {
    DWORD code;
    const char16_t* digits;
  } cases[] = {{87, u"57"}, {1223, u"4c7"}, {1460, u"5b4"}, {13, u"d"}, {0x8042001C, u"8042001c"}};
  for (const auto& c : cases) {
    fake::Reset();
    SetUp();
    EXPECT_EQ(c.code, ShowFailureReport(fake::Instance(), c.code));
    ASSERT_EQ(1u, fake::MessageBoxes().size());
    const fake::Box& box = fake::MessageBoxes()[0];
    EXPECT_EQ(ReportText(c.digits), box.text);
    EXPECT_EQ(REPORT_TITLE, box.title);
    EXPECT_EQ(nullptr, box.owner);
    EXPECT_EQ(MB_OK, box.type);
  }
}

TEST_F(FailureReportTest, MissingStringEndsWithTheLoadingError) {
  // Only one of the two strings is set in each round, so whichever load misses ends the report
  // with ERROR_RESOURCE_NAME_NOT_FOUND and no box.
  for (UINT missing : {IDS_UPDATER_TITLE, IDS_INSTALL_FAILED}) {
    fake::Reset();
    fake::SetString(missing == IDS_UPDATER_TITLE ? IDS_INSTALL_FAILED : IDS_UPDATER_TITLE, u"x");
    EXPECT_EQ((DWORD)ERROR_RESOURCE_NAME_NOT_FOUND, ShowFailureReport(fake::Instance(), 87));
    EXPECT_TRUE(fake::MessageBoxes().empty());
  }
}

// The second LoadStringW fails with last error 0; with no error of its own to report, the run's
// code 87 comes back and no box appears.
TEST_F(FailureReportTest, LoadingFailureWithoutALastErrorKeepsTheRunsCode) {
  fake::FailCall("LoadStringW", 2, ERROR_SUCCESS);
  EXPECT_EQ(87u, ShowFailureReport(fake::Instance(), 87));
  EXPECT_TRUE(fake::MessageBoxes().empty());
}

// A formatting failure also shows nothing, and its error does not replace the code passed in.
TEST_F(FailureReportTest, FailedFormattingShowsNothingAndKeepsTheCode) {
  fake::FailCall("FormatMessageW", 1, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(1460u, ShowFailureReport(fake::Instance(), 1460));
  EXPECT_TRUE(fake::MessageBoxes().empty());
}

}  // namespace
