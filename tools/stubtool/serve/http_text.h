// Small text helpers for HTTP's case-insensitive tokens and names.
#pragma once

#include <cstddef>
#include <string_view>

namespace stubtool {

// Field names, coding names and schemes compare without regard to ASCII
// letter case (RFC 9110, 5.1 and 8.4.1).
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace stubtool
