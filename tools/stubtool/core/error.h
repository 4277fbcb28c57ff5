// Every failure stubtool reports: one line that names the file and the reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace stubtool {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line a command cannot take: the CLI adds the command's help and
// exits with 2.
struct UsageError : Error {
  using Error::Error;
};

// `size` bytes with each control byte, each byte of `also` and, when
// `ascii_only`, each byte past ASCII shown as \xNN: text from a file cannot
// then split a line, forge another or drive a terminal.
inline std::string EscapeBytes(const uint8_t* bytes, size_t size, bool ascii_only, const char* also = "") {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = bytes[i];
    bool plain = c >= 0x20 && c != 0x7F && !(ascii_only && c > 0x7F) && !std::strchr(also, c);
    if (plain) {
      out += (char)c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// A message or file name as one line; UTF-8 names stay readable.
inline std::string OneLine(const std::string& text) {
  return EscapeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

}  // namespace stubtool
