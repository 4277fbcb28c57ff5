/*
 * Parses HTTP-dates and entity-tag lists with small cursor readers that move a shared offset only
 * when they match, and checks a request's conditional fields against a file's current validators.
 * ParseHttpDate tries the three date forms in turn and turns a valid date into epoch seconds
 * through DaysFromCivil. EvaluatePreconditions checks the If-Match pair, then the If-None-Match
 * pair, then If-Range, and returns at the first verdict other than a plain serve.
 */
#include "serve/conditional.h"

namespace stubtool {
namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// Reads `count` digits at `*at`.
bool Digits(std::string_view text, size_t* at, size_t count, int* value) {
  // Fails without moving the offset when fewer than `count` bytes remain or one is not a digit, so
  // the caller can try another form from the same place.
  if (text.size() - *at < count) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += count;
  *value = v;
  return true;
}

bool Literal(std::string_view text, size_t* at, std::string_view expected) {
  if (text.substr(*at, expected.size()) != expected) return false;
  *at += expected.size();
  return true;
}

bool Month(std::string_view text, size_t* at, int* month) {
  for (int m = 0; m < 12; ++m) {
    if (Literal(text, at, kMonths[m])) {
      *month = m + 1;
      return true;
    }
  }
  return false;
}

bool DayName(std::string_view text, size_t* at, const char* const* names) {
  // Short names are prefixes of long ones: with kDays, "Sunday" matches "Sun" and leaves "day",
  // which the caller's ", " then rejects, so the RFC 850 form is reached.
  for (int d = 0; d < 7; ++d)
    if (Literal(text, at, names[d])) return true;
  return false;
}

// "08:49:37"
bool TimeOfDay(std::string_view text, size_t* at, int* seconds) {
  int h, m, s;
  if (!Digits(text, at, 2, &h) || !Literal(text, at, ":") || !Digits(text, at, 2, &m) ||
      !Literal(text, at, ":") || !Digits(text, at, 2, &s))
    return false;
  if (h > 23 || m > 59 || s > 60) return false;  // 60: a leap second
  *seconds = h * 3600 + m * 60 + s;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so a leap day falls at a year's end; e.g. 1970-01-01 gives y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Finish(int year, int month, int day, int seconds, int64_t* out) {
  // Each month's longest length, February at 29; month is 1 to 12 as Month sets it. A leap second
  // (23:59:60) gives 86400, the next day's first second.
  static const int kLength[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kLength[month - 1]) return false;
  *out = DaysFromCivil(year, month, day) * 86400 + seconds;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the next member off an entity-tag list: OWS, optional "W/", a
// quoted opaque tag, OWS, then a comma or the end. False when malformed.
bool NextEntityTag(std::string_view* list, bool* weak, std::string_view* tag) {
  // Leading blanks and commas are skipped, so empty members (", ,") are passed over and the comma
  // the previous call left is consumed.
  size_t at = 0;
  while (at < list->size() && (IsBlank((*list)[at]) || (*list)[at] == ',')) ++at;
  list->remove_prefix(at);
  if (list->empty()) return false;
  *weak = list->substr(0, 2) == "W/";
  size_t open = *weak ? 2 : 0;
  if (list->size() <= open || (*list)[open] != '"') return false;
  // The tag keeps both quotes and omits "W/"; e.g. ` W/"a", "b"` gives weak true and tag "a" in
  // quotes, and leaves `, "b"`.
  size_t close = list->find('"', open + 1);
  if (close == std::string_view::npos) return false;
  *tag = list->substr(open, close - open + 1);
  list->remove_prefix(close + 1);
  at = 0;
  while (at < list->size() && IsBlank((*list)[at])) ++at;
  if (at < list->size() && (*list)[at] != ',') return false;
  list->remove_prefix(at);
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ParseHttpDate(std::string_view text, int64_t* seconds) {
  size_t at = 0;
  int day, month, year, time;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (DayName(text, &at, kDays) && Literal(text, &at, ", ")) {
    if (Digits(text, &at, 2, &day) && Literal(text, &at, " ") && Month(text, &at, &month) &&
        Literal(text, &at, " ") && Digits(text, &at, 4, &year) && Literal(text, &at, " ") &&
        TimeOfDay(text, &at, &time) && Literal(text, &at, " GMT") && at == text.size())
      return Finish(year, month, day, time, seconds);
    // Once the short day name and comma match, no other form fits, so any later mismatch fails
    // outright.
    return false;
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  at = 0;
  // Reset, since the attempt above may have moved the offset over a day name.
  if (DayName(text, &at, kLongDays) && Literal(text, &at, ", ")) {
    // Two-digit years below 70 become 20xx and the rest 19xx: 94 gives 1994, 05 gives 2005.
    if (Digits(text, &at, 2, &day) && Literal(text, &at, "-") && Month(text, &at, &month) &&
        Literal(text, &at, "-") && Digits(text, &at, 2, &year) && Literal(text, &at, " ") &&
        TimeOfDay(text, &at, &time) && Literal(text, &at, " GMT") && at == text.size())
      return Finish(year < 70 ? 2000 + year : 1900 + year, month, day, time, seconds);
    return false;
  }
  // asctime: Sun Nov  6 08:49:37 1994
  at = 0;
  if (DayName(text, &at, kDays) && Literal(text, &at, " ") && Month(text, &at, &month) &&
      Literal(text, &at, " ")) {
    // asctime pads a one-digit day with a space ("Nov  6"): a second space means exactly one digit
    // follows.
    if (at < text.size() && text[at] == ' ') {
      ++at;
      if (!Digits(text, &at, 1, &day)) return false;
    } else if (!Digits(text, &at, 2, &day)) {
      return false;
    }
    if (Literal(text, &at, " ") && TimeOfDay(text, &at, &time) && Literal(text, &at, " ") &&
        Digits(text, &at, 4, &year) && at == text.size())
      return Finish(year, month, day, time, seconds);
  }
  return false;
}

bool EntityTagListMatches(std::string_view list, std::string_view etag, bool strong) {
  if (Trimmed(list) == "*") return true;
  bool weak;
  std::string_view tag;
  // Stops at the end or at the first member that does not parse; with `strong`, W/"x" does not
  // match "x".
  while (NextEntityTag(&list, &weak, &tag)) {
    if (tag == etag && !(strong && weak)) return true;
  }
  return false;
}

Verdict EvaluatePreconditions(const Preconditions& request, const Validators& current) {
  int64_t date;
  // 1, 2: the client changes nothing here, but a precondition that fails
  // means it holds another version: a range of this one would splice two.
  if (request.if_match != nullptr) {
    if (!EntityTagListMatches(request.if_match, current.etag, true)) return Verdict::kPreconditionFailed;
  } else if (request.if_unmodified_since != nullptr && ParseHttpDate(request.if_unmodified_since, &date)) {
    // Compared only when the date parses; absent If-Match, an unreadable date is ignored.
    if (current.last_modified > date) return Verdict::kPreconditionFailed;
  }
  // 3, 4: a cache revalidating its copy.
  if (request.if_none_match != nullptr) {
    if (EntityTagListMatches(request.if_none_match, current.etag, false)) return Verdict::kNotModified;
  } else if (request.if_modified_since != nullptr && ParseHttpDate(request.if_modified_since, &date)) {
    if (current.last_modified <= date) return Verdict::kNotModified;
  }
  // 5: If-Range counts only with a Range; only a strong entity tag, equal to
  // the current one, lets the range through.
  if (request.has_range && request.if_range != nullptr) {
    // Compared verbatim with the strong tag, so a date or a W/ tag never equals it and the whole
    // file is sent; `"abc"` against "abc" serves the range.
    std::string_view validator = Trimmed(request.if_range);
    if (validator != current.etag) return Verdict::kServeWhole;
  }
  return Verdict::kServe;
}

}  // namespace stubtool
