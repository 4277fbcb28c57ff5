// The conditional fields of a request against the current version of a
// file: dates, entity-tag lists, and the order in which they decide.
#include <gtest/gtest.h>

#include <string>

#include "serve/conditional.h"

namespace stubtool {
namespace {

// Each text parses from a seed of -1. Seconds are compared only when the text is valid. The
// accepted forms are the three HTTP date forms: IMF-fixdate, RFC 850 and asctime. The rejected
// texts cover a UTC zone, a trailing space, a one-digit day in the fixdate form, a lower-case
// month, 31 November, hour 24, two joined values, a bare number, an empty text and an entity tag.
// The valid range reaches 9999, past 32 bits of seconds, and includes 29 February 2028.
TEST(HttpDateTest, TheThreeFormsAndNothingElse) {
  const int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    bool valid;
    int64_t seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, kExample},
      {"Sun Nov  6 08:49:37 1994", true, kExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
      // An RFC 850 date's two-digit year: 00 to 69 in this century, 70 on
      // in the last.
      {"Saturday, 01-Jan-00 00:00:00 GMT", true, 946684800},
      {"Saturday, 01-Jan-50 00:00:00 GMT", true, 2524608000},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", true, 3124224000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", true, 0},
      {"Friday, 01-Jan-99 00:00:00 GMT", true, 915148800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", false, 0},  // two lines joined
      {"784111777", false, 0},
      {"", false, 0},
      {"\"an-etag\"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -1, so a valid parse that leaves the seed untouched fails the comparison.
    int64_t got = -1;
    EXPECT_EQ(c.valid, ParseHttpDate(c.text, &got));
    if (c.valid) {
      EXPECT_EQ(c.seconds, got);
    }
  }
}

// Weak comparison ignores a W/ prefix, while strong comparison fails whenever either tag is weak.
// A star matches only on its own, since a star inside a list matches nothing. A tag with trailing
// text, without quotes or with an unclosed quote matches nothing. Commas split the list only
// outside quotes.
TEST(EntityTagListTest, StrongAndWeakComparison) {
  const std::string etag = "\"v1-t3\"";
  struct Case {
    const char* list;
    bool weak_match;
    bool strong_match;
  };
  const Case cases[] = {
      {"\"v1-t3\"", true, true},
      {"W/\"v1-t3\"", true, false},
      {"\"a\", \"v1-t3\"", true, true},
      {" \"a\" ,\tW/\"v1-t3\" ", true, false},
      {"\"a,b\", \"v1-t3\"", true, true},  // a comma inside a tag is part of it
      {"*", true, true},
      {" * ", true, true},
      {"\"v1-t3\"x", false, false},
      {"v1-t3", false, false},
      {"\"v1-t3", false, false},
      {"\"v1-t\"", false, false},
      {"", false, false},
      {"\"a\", *", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.weak_match, EntityTagListMatches(c.list, etag, false));
    EXPECT_EQ(c.strong_match, EntityTagListMatches(c.list, etag, true));
  }
}

// If-Match decides before If-Unmodified-Since, which counts only without it. Both come before
// If-None-Match, and If-None-Match decides before If-Modified-Since. If-Range comes last and only
// when a range was asked for. If-Range resumes only on one strong tag equal to the current tag. A
// weak tag, a second tag or any date, even the exact modification time, serves the whole file.
// Dates that do not parse are ignored in both date fields.
TEST(PreconditionsTest, DecidedInTheOrderHttpFixes) {
  const char* kNow = "\"v2\"";
  // kSame parses to exactly this value, so kEarlier is one second before it and kLater one second
  // after.
  const int64_t kModified = 784111777;  // the current version's time
  const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    const char* if_match;
    const char* if_none_match;
    const char* if_modified_since;
    const char* if_unmodified_since;
    const char* if_range;
    bool has_range;
    Verdict verdict;
  };
  const Case cases[] = {
      {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, false, Verdict::kServe},
      {"If-Match, current", kNow, nullptr, nullptr, nullptr, nullptr, true, Verdict::kServe},
      {"If-Match, old tag, resuming", "\"v1\"", nullptr, nullptr, nullptr, nullptr, true,
       Verdict::kPreconditionFailed},
      {"If-Match, weak current", "W/\"v2\"", nullptr, nullptr, nullptr, nullptr, false,
       Verdict::kPreconditionFailed},
      {"If-Match, star", "*", nullptr, nullptr, nullptr, nullptr, false, Verdict::kServe},
      {"If-Match, one of two lines", "\"v1\", \"v2\"", nullptr, nullptr, nullptr, nullptr, false, Verdict::kServe},
      {"If-Unmodified-Since, earlier", nullptr, nullptr, nullptr, kEarlier, nullptr, true,
       Verdict::kPreconditionFailed},
      {"If-Unmodified-Since, same", nullptr, nullptr, nullptr, kSame, nullptr, true, Verdict::kServe},
      {"If-Unmodified-Since, not a date", nullptr, nullptr, nullptr, "yesterday", nullptr, true, Verdict::kServe},
      {"If-Match decides, not If-Unmodified-Since", kNow, nullptr, nullptr, kEarlier, nullptr, false,
       Verdict::kServe},
      {"If-Match fails before If-None-Match", "\"v1\"", kNow, nullptr, nullptr, nullptr, false,
       Verdict::kPreconditionFailed},
      {"If-None-Match, current", nullptr, kNow, nullptr, nullptr, nullptr, false, Verdict::kNotModified},
      {"If-None-Match, weak current", nullptr, "W/\"v2\"", nullptr, nullptr, nullptr, false,
       Verdict::kNotModified},
      {"If-None-Match, other", nullptr, "\"v1\"", nullptr, nullptr, nullptr, false, Verdict::kServe},
      {"If-None-Match, second line", nullptr, "\"v1\", \"v2\"", nullptr, nullptr, nullptr, false,
       Verdict::kNotModified},
      {"If-Modified-Since, same", nullptr, nullptr, kSame, nullptr, nullptr, false, Verdict::kNotModified},
      {"If-Modified-Since, later", nullptr, nullptr, kLater, nullptr, nullptr, false, Verdict::kNotModified},
      {"If-Modified-Since, earlier", nullptr, nullptr, kEarlier, nullptr, nullptr, false, Verdict::kServe},
      {"If-Modified-Since, not a date", nullptr, nullptr, "0", nullptr, nullptr, false, Verdict::kServe},
      {"If-None-Match other outweighs If-Modified-Since", nullptr, "\"v1\"", kSame, nullptr, nullptr, false,
       Verdict::kServe},
      {"If-Unmodified-Since fails before If-Modified-Since", nullptr, nullptr, kSame, kEarlier, nullptr, false,
       Verdict::kPreconditionFailed},
      {"If-Range, current tag", nullptr, nullptr, nullptr, nullptr, kNow, true, Verdict::kServe},
      {"If-Range, old tag", nullptr, nullptr, nullptr, nullptr, "\"v1\"", true, Verdict::kServeWhole},
      {"If-Range, weak tag", nullptr, nullptr, nullptr, nullptr, "W/\"v2\"", true, Verdict::kServeWhole},
      {"If-Range, the same date", nullptr, nullptr, nullptr, nullptr, kSame, true, Verdict::kServeWhole},
      {"If-Range, a later date", nullptr, nullptr, nullptr, nullptr, kLater, true, Verdict::kServeWhole},
      {"If-Range, two tags", nullptr, nullptr, nullptr, nullptr, "\"v2\", \"v2\"", true, Verdict::kServeWhole},
      {"If-Range without Range", nullptr, nullptr, nullptr, nullptr, "\"v1\"", false, Verdict::kServe},
      {"If-Match current with If-Range old", kNow, nullptr, nullptr, nullptr, "\"v1\"", true,
       Verdict::kServeWhole},
      {"304 before If-Range", nullptr, kNow, nullptr, nullptr, "\"v1\"", true, Verdict::kNotModified},
  };
  // Fields a case leaves null stay absent. The precondition chain skips them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preconditions request;
    request.if_match = c.if_match;
    request.if_none_match = c.if_none_match;
    request.if_modified_since = c.if_modified_since;
    request.if_unmodified_since = c.if_unmodified_since;
    request.if_range = c.if_range;
    request.has_range = c.has_range;
    // Verdicts are compared as integers, so a failure prints numbers, and SCOPED_TRACE names the
    // case.
    EXPECT_EQ(static_cast<int>(c.verdict),
              static_cast<int>(EvaluatePreconditions(request, Validators{kNow, kModified})));
  }
}

}  // namespace
}  // namespace stubtool
