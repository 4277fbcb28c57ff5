/*
 * Checks SkipProgramName on command lines: the program name, quoted or not, and the blanks after
 * it are dropped, and the rest comes back as it was, trailing blanks included.
 */
#include "stubs/exestub/command_line.h"

#include "tests/fake/test_support.h"

namespace {

TEST(CommandLineTest, SkipsTheProgramNameAndTheBlanksAfterIt) {
  struct {
    const char16_t* line;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\Downloads\\exestub.exe", u""},
      {u"exestub.exe -au", u"-au"},
      {u"\"C:\\Program Files\\exestub.exe\" -au /x", u"-au /x"},
      {u"exestub.exe   -au  ", u"-au  "},
      {u"exestub.exe\t-AU", u"-AU"},
      {u"exestub.exe     ", u""},
      {u"\"a b\"c d", u"d"},
      {u"\"unterminated -au", u""},
      {u"", u""},
  };
  // After a quoted name, text up to the next blank still belongs to the name, so "a b"c d leaves
  // d; an unterminated quote takes the whole line.
  for (const auto& c : cases) {
    std::u16string line = c.line;
    EXPECT_EQ(std::u16string(c.expected), Text(SkipProgramName(const_cast<WCHAR*>(W(line.c_str())))))
        << "line: " << std::string(line.begin(), line.end());
  }
}

}  // namespace
