// A small test harness for the Windows test program: Wine runs it as a
// console program, it prints each case and ends with "N passed, N failed".
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace check {

// One registered test case: its name is printed and matched against the prefix that main takes,
// and run is called with no arguments.
struct Case {
  const char* name;
  void (*run)();
};

// The vector is a function-local static, so a Register object in any translation unit finds it
// built before pushing to it, whatever order static objects are initialised in.
inline std::vector<Case>& Cases() {
  static std::vector<Case> cases;
  return cases;
}
// Checks never stop a case: each failure only adds one here, and a case has failed when this count
// changed while it ran.
inline int& Failures() {
  static int failures = 0;
  return failures;
}

// Set by a case that cannot run here; it is then reported as skipped.
inline bool& Skipped() {
  // main resets this before each case, so it only reports the case that set it.
  static bool skipped = false;
  return skipped;
}
inline void Skip(const char* why) {
  Skipped() = true;
  printf("  skipped: %s\n", why);
}

// TEST_CASE defines one static Register per case; its constructor appends the case before main
// runs, so cases run in registration order.
struct Register {
  Register(const char* name, void (*run)()) { Cases().push_back({name, run}); }
};

inline std::string Show(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += (char)c;
    } else {
      char hex[12];
      snprintf(hex, sizeof(hex), "\\u%04x", (unsigned)c);
      out += hex;
    }
  }
  return out;
}
inline std::string Show(const std::string& s) { return s; }
inline std::string Show(const wchar_t* s) { return Show(std::wstring(s ? s : L"(null)")); }
inline std::string Show(const char* s) { return s ? s : "(null)"; }
template <typename T>
std::string Show(const T& v) {
  std::ostringstream os;
  os << v;
  // Integers are also shown in hex, so an exit code like 0x80070005 reads both ways; a negative
  // int is widened first and prints all 64 bits.
  if constexpr (std::is_integral_v<T>) os << " (0x" << std::hex << (unsigned long long)v << ")";
  return os.str();
}

// Prints "file:line: what" and returns, so the case goes on after a failed check.
inline void Fail(const char* file, int line, const std::string& what) {
  ++Failures();
  printf("%s:%d: %s\n", file, line, what.c_str());
}

}  // namespace check

// Declares the function, registers it by its own name, then opens its body.
#define TEST_CASE(name)                                       \
  static void name();                                         \
  static check::Register register_##name(#name, name);       \
  static void name()

#define CHECK(cond) \
  ((cond) ? (void)0 : check::Fail(__FILE__, __LINE__, "expected " #cond))

// Each argument is bound once with auto&&, so an argument that runs a process runs once; the
// message names the actual expression and shows both values.
#define CHECK_EQ(expected, actual)                                                                  \
  do {                                                                                              \
    auto&& e_ = (expected);                                                                         \
    auto&& a_ = (actual);                                                                           \
    if (!(e_ == a_))                                                                                \
      check::Fail(__FILE__, __LINE__,                                                               \
                  std::string(#actual) + ": expected " + check::Show(e_) + ", got " + check::Show(a_)); \
  } while (0)
