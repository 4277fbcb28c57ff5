// The rules for a payload file's name, shared by the stub's extractor and the
// host tools. Names are bytes of the ANSI code page; no C runtime is used.
//
// Two rules: IsPlainFileName is what the stub demands before it creates a
// file (it stays inside the work directory and is a file, not a device);
// CheckPayloadName is what stubtool demands before it packs one (a name any
// Windows can create exactly as given).
#pragma once

#include <stddef.h>

namespace payload {

// A name and its terminator fit the reader's 260-byte buffer.
constexpr size_t kMaxNameLength = 259;

// ASCII letters in lower case: Windows does not tell names apart by case
// (only ASCII names are packed).
inline char FoldedChar(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// `name` with ASCII letters in lower case: the key under which Windows finds
// a file. Any string type with begin() and end().
template <class String>
String FoldedName(String name) {
  for (auto& c : name) c = FoldedChar(c);
  return name;
}

// True when `name` opens a device rather than a file on Windows: CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$ or CONOUT$ in any letter case,
// alone or followed by an extension ("con.txt", "Nul.tar.gz"); blanks before
// the extension do not help ("nul .txt").
inline bool IsReservedDeviceName(const char* name, size_t length) {
  size_t base = 0;
  while (base < length && name[base] != '.') ++base;
  while (base > 0 && name[base - 1] == ' ') --base;
  // One table and one loop keep the stub small; '#' stands for a digit 1-9.
  static const char kDevices[] = "con\0prn\0aux\0nul\0conin$\0conout$\0com#\0lpt#\0";
  for (const char* device = kDevices; *device != '\0';) {
    size_t i = 0;
    for (; device[i] != '\0' && i < base; ++i) {
      char c = FoldedChar(name[i]);
      if (device[i] == '#' ? c < '1' || c > '9' : c != device[i]) break;
    }
    if (device[i] == '\0' && i == base) return true;
    while (*device != '\0') ++device;
    ++device;
  }
  return false;
}

// True for a name that stays inside the directory it is created in and
// names a file there: not empty, not "." or "..", without a directory or
// stream part, and not a device name.
inline bool IsPlainFileName(const char* name) {
  if (name[0] == '\0') return false;
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return false;
  size_t length = 0;
  for (const char* p = name; *p; ++p, ++length)
    if (*p == '\\' || *p == '/' || *p == ':') return false;
  return !IsReservedDeviceName(name, length);
}

// Why a name cannot name a payload file; kNone when it can.
enum class NameRefusal {
  kNone,
  kEmpty,
  kTooLong,              // over kMaxNameLength bytes
  kNotPlain,             // "." or ".."
  kNotPrintableAscii,
  kForbiddenCharacter,   // one of kForbiddenCharacters
  kTrailingDotOrBlank,   // which Windows drops
  kDeviceName,           // IsReservedDeviceName
};

// The printable characters Windows does not allow in a file name.
constexpr char kForbiddenCharacters[] = "\\/:*?\"<>|";

// Whether `name`, of `length` bytes, may name a payload file: a plain file
// name of printable ASCII without the characters Windows forbids, not
// ending in a dot or a blank, and not a device name.
inline NameRefusal CheckPayloadName(const char* name, size_t length) {
  if (length == 0) return NameRefusal::kEmpty;
  if (length > kMaxNameLength) return NameRefusal::kTooLong;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
    return NameRefusal::kNotPlain;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c > 0x7E) return NameRefusal::kNotPrintableAscii;
    for (const char* f = kForbiddenCharacters; *f; ++f)
      if (c == (unsigned char)*f) return NameRefusal::kForbiddenCharacter;
  }
  if (name[length - 1] == '.' || name[length - 1] == ' ') return NameRefusal::kTrailingDotOrBlank;
  if (IsReservedDeviceName(name, length)) return NameRefusal::kDeviceName;
  return NameRefusal::kNone;
}

}  // namespace payload
