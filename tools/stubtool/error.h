// Every failure stubtool reports: one line that names the file and the reason.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace stubtool {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A message or file name as one line: a file name may hold line feeds or
// terminal controls, which would split a message or forge another. Control
// bytes are shown as \xNN.
inline std::string OneLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      out += (char)c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace stubtool
