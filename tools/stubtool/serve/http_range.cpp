/*
 * Parses a Range field value into one ByteRange against a known size, and cuts a byte selection
 * out of a list of spans. ParseRange walks the text with a single cursor through the small helpers
 * and falls back to kWhole on anything it cannot read. SliceSpans walks the pieces once, keeping
 * track of where each piece starts in the whole.
 */
#include "serve/http_range.h"

namespace stubtool {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view text, size_t* at) {
  while (*at < text.size() && IsBlank(text[*at])) ++*at;
}

// Reads decimal digits at `*at`; false when there are none. Values past
// 2^64 - 1 saturate: they are past any file's end either way.
bool ReadNumber(std::string_view text, size_t* at, uint64_t* value) {
  size_t start = *at;
  uint64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Saturating step: once v is above (UINT64_MAX - digit) / 10, v * 10 + digit would wrap, so
    // the value is pinned at UINT64_MAX instead.
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    ++*at;
  }
  *value = v;
  return *at > start;
}

bool StartsWithBytesUnit(std::string_view text) {
  static constexpr char kUnit[] = "bytes=";
  if (text.size() < sizeof kUnit - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kUnit; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

ByteRange ParseRange(std::string_view header, uint64_t size) {
  ByteRange whole;
  size_t at = 0;
  SkipBlanks(header, &at);
  header.remove_prefix(at);
  if (!StartsWithBytesUnit(header)) return whole;
  // The cursor moves past the six characters of "bytes=", which StartsWithBytesUnit matched
  // without regard to case.
  at = 6;
  SkipBlanks(header, &at);
  uint64_t first = 0, last = UINT64_MAX;
  bool suffix = false;
  if (at < header.size() && header[at] == '-') {
    suffix = true;
    ++at;
    SkipBlanks(header, &at);
    if (!ReadNumber(header, &at, &last)) return whole;
  } else {
    if (!ReadNumber(header, &at, &first)) return whole;
    SkipBlanks(header, &at);
    if (at >= header.size() || header[at] != '-') return whole;
    ++at;
    SkipBlanks(header, &at);
    // An open range such as "500-" reads no number here, so last stays UINT64_MAX and is clamped
    // to size - 1 below.
    if (at < header.size() && header[at] >= '0' && header[at] <= '9') {
      ReadNumber(header, &at, &last);
      if (last < first) return whole;
    }
  }
  SkipBlanks(header, &at);
  if (at != header.size()) return whole;  // several ranges, or bytes we do not know

  ByteRange range;
  if (suffix) {
    if (last == 0 || size == 0) return ByteRange{ByteRange::kUnsatisfiable, 0, 0};
    range.kind = ByteRange::kPart;
    // Suffix example: "-300" on size 1000 gives first 700 and last 999; a suffix longer than the
    // file selects all of it.
    range.first = last >= size ? 0 : size - last;
    range.last = size - 1;
    return range;
  }
  if (first >= size) return ByteRange{ByteRange::kUnsatisfiable, 0, 0};
  range.kind = ByteRange::kPart;
  range.first = first;
  range.last = last >= size ? size - 1 : last;
  return range;
}

size_t SliceSpans(const tag::Span* pieces, size_t count, uint64_t offset, uint64_t length, tag::Span* out) {
  size_t written = 0;
  uint64_t start = 0;  // of the current piece in the whole
  for (size_t i = 0; i < count && length > 0; ++i) {
    uint64_t end = start + pieces[i].size;
    if (offset < end) {
      // offset is never below start here, because every earlier piece it passed had offset >= end;
      // so skip falls within this piece.
      uint64_t skip = offset - start;
      uint64_t take = pieces[i].size - skip;
      if (take > length) take = length;
      if (take > 0) out[written++] = tag::Span{pieces[i].bytes + skip, static_cast<size_t>(take)};
      offset += take;
      length -= take;
    }
    start = end;
  }
  return written;
}

}  // namespace stubtool
