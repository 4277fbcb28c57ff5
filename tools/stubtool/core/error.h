// Every failure stubtool reports: one line that names the file and the reason.
#pragma once

#include <cstdint>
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

// True for a byte that a line of text may hold as it is: not a control byte
// (which could split the line, forge another or drive a terminal) and, when
// `ascii_only`, not past ASCII.
inline bool IsPlainByte(unsigned char c, bool ascii_only) {
  return c >= 0x20 && c != 0x7F && !(ascii_only && c > 0x7F);
}

// Appends `c` as \xNN: the one way stubtool shows a byte it escapes.
inline void AppendEscapedByte(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// `size` bytes with each byte that IsPlainByte refuses, and each byte of
// `also`, escaped.
inline std::string EscapeBytes(const uint8_t* bytes, size_t size, bool ascii_only, const char* also = "") {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = bytes[i];
    if (IsPlainByte(c, ascii_only) && !std::strchr(also, c))
      out += (char)c;
    else
      AppendEscapedByte(&out, c);
  }
  return out;
}

// A message or file name as one line; UTF-8 names stay readable.
inline std::string OneLine(const std::string& text) {
  return EscapeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

// `n` in digits grouped by thousands ("65,534"), as messages quote limits.
inline std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace stubtool
