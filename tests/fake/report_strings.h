#pragma once

#include <string>

#include "stubs/exestub/resource.h"

// The stub's string table as the tests set it in the fake.
#define REPORT_TITLE u"" UPDATER_TITLE_TEXT
#define REPORT_FORMAT u"" INSTALL_FAILED_TEXT

// The report as shown for an error code of these lower-case hex digits.
inline std::u16string ReportText(const std::u16string& digits) {
  std::u16string text = REPORT_FORMAT;
  return text.replace(text.find(u"%1!x!"), 5, digits);
}
