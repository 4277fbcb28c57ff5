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
// (which could split the line, forge another or drive a terminal), neither
// C0 nor C1 (0x80-0x9F, which a terminal reading Latin-1 takes as CSI and
// the like) and, when `ascii_only`, not past ASCII.
inline bool IsPlainByte(unsigned char c, bool ascii_only) {
  return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && !(ascii_only && c > 0x7F);
}

// How many bytes at `bytes` (`size` > 0) make one character that a line may
// hold as it is, or 0 when the byte there is to be escaped. Past ASCII, only
// a whole UTF-8 sequence in its shortest form counts, and not one of the C1
// controls U+0080-U+009F (which a UTF-8 terminal acts on too): so UTF-8
// text stays readable, and a lone byte (a C1 control byte of Latin-1, a cut
// sequence) is escaped.
inline size_t PlainLength(const uint8_t* bytes, size_t size, bool ascii_only) {
  unsigned char c = bytes[0];
  if (c < 0x80) return IsPlainByte(c, ascii_only) ? 1 : 0;
  if (ascii_only) return 0;
  size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (length == 0 || length > size) return 0;
  uint32_t point = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    point = point << 6 | (bytes[i] & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return point <= 0x9F ? 0 : length;
}

// Appends `c` as \xNN: the one way stubtool shows a byte it escapes.
inline void AppendEscapedByte(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// `size` bytes with each byte that PlainLength refuses, and each byte of
// `also`, escaped.
inline std::string EscapeBytes(const uint8_t* bytes, size_t size, bool ascii_only, const char* also = "") {
  std::string out;
  for (size_t i = 0; i < size;) {
    size_t plain = PlainLength(bytes + i, size - i, ascii_only);
    if (plain != 0 && !(plain == 1 && std::strchr(also, bytes[i]))) {
      out.append(reinterpret_cast<const char*>(bytes + i), plain);
      i += plain;
    } else {
      AppendEscapedByte(&out, bytes[i++]);
    }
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
