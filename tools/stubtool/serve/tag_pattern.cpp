#include "serve/tag_pattern.h"

#include <re2/re2.h>

#include <atomic>

namespace stubtool {
namespace {

std::atomic<uint64_t> g_generations{0};

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_posix_syntax(true);  // RE2's POSIX mode: egrep's operators, no Perl classes such as \d
  options.set_longest_match(true);
  options.set_encoding(RE2::Options::EncodingLatin1);  // a tag is bytes, not UTF-8
  options.set_dot_nl(true);
  options.set_never_capture(true);
  options.set_log_errors(false);
  options.set_max_mem(kTagPatternMemory);
  return options;
}

// This thread's compiled copy of the pattern last matched on it.
struct ThreadCopy {
  uint64_t generation = 0;
  std::unique_ptr<RE2> compiled;
};
thread_local ThreadCopy t_copy;

}  // namespace

TagPattern::~TagPattern() = default;

std::shared_ptr<const TagPattern> TagPattern::Compile(const std::string& source, std::string* error) {
  RE2 compiled(source, PatternOptions());
  if (!compiled.ok()) {
    *error = compiled.error();
    return nullptr;
  }
  if (compiled.ProgramSize() > kTagPatternSteps) {
    *error = "the pattern compiles to " + std::to_string(compiled.ProgramSize()) + " steps, more than " +
             std::to_string(kTagPatternSteps);
    return nullptr;
  }
  std::shared_ptr<TagPattern> pattern(new TagPattern);
  pattern->source_ = source;
  pattern->generation_ = ++g_generations;
  return pattern;
}

bool TagPattern::Matches(std::string_view tag) const {
  if (t_copy.generation != generation_) {
    t_copy.compiled = std::make_unique<RE2>(source_, PatternOptions());
    t_copy.generation = generation_;
  }
  // Compiled once already within the same limits; should memory still run
  // out, RE2 falls back to a slower matcher that is still linear.
  return RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), *t_copy.compiled);
}

}  // namespace stubtool
