// The conditional fields of a GET or HEAD (If-Match, If-None-Match,
// If-Unmodified-Since, If-Modified-Since, If-Range) against the current
// version of a file, evaluated in the order HTTP fixes for them. Pure
// functions over text: the planner calls them, the unit tests drive them by
// table.
#pragma once

#include <stdint.h>

#include <string_view>

namespace stubtool {

// Reads an HTTP-date: the IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") or
// one of the two obsolete forms (RFC 850, asctime). Seconds since the
// epoch; false when `text` is anything else.
bool ParseHttpDate(std::string_view text, int64_t* seconds);

// True when a list of entity tags ("*", or quoted tags, weak or strong,
// separated by commas) holds `etag` (a quoted strong tag). `strong`: only a
// strong tag in the list matches (If-Match); otherwise W/"x" matches "x"
// (If-None-Match). A malformed list matches nothing, except that "*" alone
// matches any.
bool EntityTagListMatches(std::string_view list, std::string_view etag, bool strong);

// The request's conditional fields, null when absent. A field sent on
// several lines arrives joined with ", ", as one list.
struct Preconditions {
  const char* if_match = nullptr;
  const char* if_none_match = nullptr;
  const char* if_modified_since = nullptr;
  const char* if_unmodified_since = nullptr;
  const char* if_range = nullptr;
  bool has_range = false;  // a Range field came with the request
};

// What the file is now: its strong entity tag and its modification time.
struct Validators {
  std::string_view etag;
  int64_t last_modified = 0;
};

enum class Verdict {
  kServe,               // 200, or 206 when a Range asks for a part
  kServeWhole,          // If-Range does not hold: 200, the Range ignored
  kNotModified,         // 304
  kPreconditionFailed,  // 412: the client holds another version
};

// A modification time is never a strong validator here: a release copied
// with its time kept (cp -p, rsync -t, touch -r), or written twice within
// one second, shares it with other bytes. So a date in If-Range never
// holds (the whole file is sent), and only an entity tag resumes a
// download. If-Unmodified-Since and If-Modified-Since compare dates, as
// HTTP defines them to.
Verdict EvaluatePreconditions(const Preconditions& request, const Validators& current);

}  // namespace stubtool
