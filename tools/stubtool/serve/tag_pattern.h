// --tag-pattern: the tags a deployment issues, as a regular expression
// matched against the whole decoded tag. RE2 matches in time linear in the
// tag, within a fixed memory budget; a pattern that cannot be compiled
// within the limits below is refused. Each thread matches with a compiled
// copy of its own, so no match waits for another.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace stubtool {

// Memory for one compiled copy (its program and its match cache).
constexpr int64_t kTagPatternMemory = 2 << 20;
// Steps of the compiled program: the cost of a match grows with it.
constexpr int kTagPatternSteps = 1000;
// A pattern file (--tag-pattern-file) longer than this is not a pattern.
constexpr size_t kPatternFileBytes = 64u << 10;

class TagPattern {
 public:
  // The pattern of `source` (RE2's syntax in its POSIX mode, bytes), or null with
  // the reason in `error`.
  static std::shared_ptr<const TagPattern> Compile(const std::string& source, std::string* error);

  ~TagPattern();
  TagPattern(const TagPattern&) = delete;
  TagPattern& operator=(const TagPattern&) = delete;

  bool Matches(std::string_view tag) const;
  const std::string& source() const { return source_; }

 private:
  TagPattern() = default;
  std::string source_;
  uint64_t generation_ = 0;  // tells a thread's copy of this pattern from one of an earlier
};

}  // namespace stubtool
