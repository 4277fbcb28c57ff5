// What a request to the server asks for, from its raw target
// ("/NAME?tag=..."), before any file is opened. Pure functions over bytes:
// the server and its fuzzer call them alike.
#pragma once

#include <string>
#include <string_view>

namespace stubtool {

// Decodes %XX escapes (either letter case) in `text` into `out`. False when
// an escape is cut short or not hexadecimal. '+' stays '+': a tag is not
// form data.
bool PercentDecode(std::string_view text, std::string* out);

struct RequestTarget {
  enum Kind {
    kFile,      // `name` inside the served directory; `tag` when has_tag
    kHealth,    // GET /healthz
    kMetrics,   // GET /metrics
    kNotFound,  // a name that can never be served (404)
    kBadQuery,  // the query cannot be read (400): `reason`
  };
  Kind kind = kNotFound;
  std::string name;
  bool has_tag = false;
  std::string tag;  // decoded; checked against the tag rules by the caller
  std::string reason;
};

// Queries with more fields than this are refused: nothing this server
// reads needs them, and a client that sends thousands is not a download.
constexpr size_t kMaxQueryFields = 100;

// Splits the raw request target into a file name and a tag. The path is
// one segment: after decoding it holds no '/', '\', NUL or control byte, and
// does not start with '.', so no name reaches outside the directory or a
// hidden file. The query's "tag" field is decoded; other fields are ignored,
// a second "tag" is refused. The absolute form ("http://host/NAME?...")
// is read as its path and query.
RequestTarget ParseTarget(std::string_view target);

// True when an If-None-Match value ("*" or a list of entity tags, weak or
// strong) matches `etag` (a quoted strong entity tag) by weak comparison.
bool IfNoneMatchMatches(std::string_view header, std::string_view etag);

}  // namespace stubtool
