/*
 * Pins CompareStringPrefix down: it compares at most count characters, stops at the first
 * terminator, and returns the difference of the first unequal pair, folding case first when asked;
 * the last test checks which characters reach CharLowerW.
 */
#include "system/compare_string_prefix.h"

#include "tests/fake/test_support.h"

namespace {

// One row: the two strings, how many characters to compare, whether to fold case, and the exact
// result expected.
struct CompareCase {
  const char16_t* first;
  const char16_t* second;
  DWORD count;
  bool ignore_case;
  int expected;
};

class CompareStringPrefixTest : public FakeTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareStringPrefixTest, GivesTheDifferenceWhereItStopped) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(c.expected, CompareStringPrefix(W(c.first), W(c.second), c.count, c.ignore_case));
}

// Results are plain subtractions at the first difference: "-a" against "-au" meets the terminator
// against u, so 0 - 0x75; [ against { stays -32 even when folding, since only A to Z fold there;
// 0xFFFF against 1 gives 65534, not a negative number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareStringPrefixTest,
    ::testing::Values(CompareCase{u"-AU", u"-au", 3, true, 0},
                      CompareCase{u"-AU", u"-au", 3, false, 0x41 - 0x61},
                      CompareCase{u"-aU", u"-au", 3, true, 0},
                      CompareCase{u"-a", u"-au", 3, true, -0x75},
                      CompareCase{u"-", u"-au", 3, true, -0x61},
                      CompareCase{u"-aux", u"-au", 3, true, 0},
                      CompareCase{u"abX", u"abY", 2, false, 0},
                      CompareCase{u"abX", u"abY", 3, false, -1},
                      CompareCase{u"", u"", 5, false, 0},
                      CompareCase{u"ab", u"a", 5, false, 98},
                      CompareCase{u"a", u"ab", 5, false, -98},
                      CompareCase{u"[", u"{", 1, true, -32},
                      CompareCase{u"\u00C9", u"\u00E9", 1, true, 0},
                      CompareCase{u"\u00C9", u"\u00E9", 1, false, -32},
                      CompareCase{u"\uFFFF", u"\u0001", 1, false, 65534}));

// With count zero neither pointer is read, so two null pointers give 0.
TEST_F(FakeTest, CompareWithCountZeroReadsNeitherString) {
  EXPECT_EQ(0, CompareStringPrefix(nullptr, nullptr, 0, true));
}

TEST_F(FakeTest, CompareNeverReadsPastTheFirstTerminator) {
  // "a\0" then garbage that differs: the terminator ends the loop first.
  const char16_t first[] = {u'a', 0, u'x'};
  const char16_t second[] = {u'a', 0, u'y'};
  EXPECT_EQ(0, CompareStringPrefix(W(first), W(second), 3, false));
}

// ASCII folds by the fixed A to Z rule with no platform call; only a non-ASCII character such as
// 0xC9 reaches CharLowerW, which the fake lowers to 0xE9.
TEST_F(FakeTest, FoldingLeavesAsciiToTheFixedRuleAndTheRestToThePlatform) {
  EXPECT_EQ(L'a', AsciiToLower(L'A'));
  EXPECT_EQ(L'z', AsciiToLower(L'Z'));
  EXPECT_EQ(L'@', AsciiToLower(L'@'));
  EXPECT_EQ(L'[', AsciiToLower(L'['));
  EXPECT_EQ(L'a', FoldCharCase(L'a'));
  EXPECT_EQ(0, fake::CallCount("CharLowerW")) << "ASCII must not reach the platform";
  EXPECT_EQ((WCHAR)0xE9, FoldCharCase((WCHAR)0xC9));
  EXPECT_EQ(1, fake::CallCount("CharLowerW"));
}

}  // namespace
