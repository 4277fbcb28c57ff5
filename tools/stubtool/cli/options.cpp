/*
 * Holds the one option table and everything built on it: the help layout and the parser behind
 * Arguments. Options() builds the table once, and Synopsis, OptionsHelp and Arguments all scan it
 * by command and name. Arguments splits the argument list into operands and a map of the values
 * given. Text, Count and Seconds then resolve a name to its given value, or else to the table's
 * fallback. Count and Seconds read that text with ReadNumber and check it against the entry's
 * least and most, so the defaults pass through the same checks as typed values.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/error.h"
#include "serve/connection_guard.h"
#include "serve/tag_pattern.h"
#include "serve/request_memory.h"
#include "tag/installer_tag_format.h"

namespace stubtool::cli {

namespace {

// What the server's connection guard takes when no option is given.
const ConnectionGuard::Limits kGuard;

// Plain digits with no thousands grouping, because a fallback is shown as it would be typed, and
// Count later parses it with ReadNumber, which refuses commas.
std::string Count(uint64_t n) { return std::to_string(n); }

}  // namespace

// A function-local static, built on the first call; C++11 makes that initialization thread-safe.
// Every later call returns the same vector, so references and iterators into it stay valid. Texts
// that quote constants are assembled at that first call.
const std::vector<Option>& Options() {
  // Entries are positional: command, name, takes, value, fallback, help, then least, most and
  // details. For kSeconds the bounds are milliseconds: --sweep-seconds allows 1 to 3600*1000, that
  // is 0.001 s to one hour. Entries that give no bounds leave both at 0.
  static const std::vector<Option> kOptions = {
      {"pack", "--stub", Takes::kText, "STUB.exe", std::nullopt,
       "the stub to pack into (default: the one installed with this tool)"},
      {"pack", "-o", Takes::kText, "OUT.exe", std::nullopt,
       "the installer to write; nothing is written on failure. An existing OUT.exe keeps its owner, group and "
       "mode; it must be a regular file, outside the directories packed"},
      {"pack", "--allow-missing-programs", Takes::kNothing, "", std::nullopt,
       "pack a product without the setup program or the updater program the stub runs", 0, 0,
       "Without this option pack refuses such a product, naming both programs: the installer would fail on "
       "the user's machine with exit code 2 (file not found) once its files are written. Use it for test "
       "images and for products whose programs are added by other means."},

      {"tag", "--set", Takes::kText, "TAG", std::nullopt,
       "stamp TAG, replacing any tag of either form; TAG may not hold a blank, a double quote or a zero byte, "
       "nor be longer than " + Thousands(tag::kMaxTagLength) + " bytes"},
      {"tag", "--form", Takes::kText, "FORM", "certificate", "certificate or padding: the form --set writes", 0, 0,
       "The certificate form puts the tag in an extra certificate inside the signature, where strict "
       "signature checks (EnableCertPaddingCheck) accept it. The padding form puts it after the signature, "
       "for installers whose stub predates the certificate form; machines with the strict check treat such "
       "a file as unsigned."},
      {"tag", "--get", Takes::kNothing, "", std::nullopt,
       "print the tag as the stub reads it, and its form on standard error; exit code 1 when none. On a "
       "terminal, bytes outside printable ASCII and backslashes are shown as \\xNN"},
      {"tag", "--clear", Takes::kNothing, "", std::nullopt,
       "remove the tag, of either form: the signed file comes back byte for byte"},
      {"tag", "-o", Takes::kText, "OUT", std::nullopt,
       "write OUT instead of changing FILE (FILE is replaced through a temporary file otherwise, never left "
       "half-written, keeping its owner, group and mode; a symbolic link stays, its target is stamped)"},

      {"serve", "--listen", Takes::kText, "ADDR:PORT", "127.0.0.1:8080",
       "address to listen on; port 0 picks a free one, printed at start"},
      {"serve", "--threads", Takes::kCount, "N", "0", "worker threads; 0 for one per processor", 0, 1024},
      {"serve", "--max-connections", Takes::kCount, "N", Count(kGuard.max_connections),
       "connections at once; more are closed as they come. Each takes a file descriptor: at start the soft "
       "limit (ulimit -n) is raised to the hard one if it must be, and a hard limit too low is refused", 1,
       1000000},
      {"serve", "--max-connections-per-client", Takes::kCount, "N", Count(kGuard.max_per_client),
       "connections at once from one client address; 0 for no cap. Behind a proxy every connection comes "
       "from the proxy: give --trusted-proxies, whose requests then count against their clients", 0, 1000000},
      {"serve", "--trusted-proxies", Takes::kText, "CIDR,...", std::nullopt,
       "proxies (addresses or ranges: 127.0.0.1,10.0.0.0/8,::1) whose X-Forwarded-For names the client: the "
       "access log shows that client, with via=PROXY last, and the cap per client counts its requests. The "
       "header of any other peer is never read"},
      // At least 1: the HTTP library takes 0 as no timeout at all, which
      // would let idle clients hold every connection.
      {"serve", "--idle-timeout", Takes::kCount, "SECONDS", "30",
       "drop a connection that sends or reads nothing for this long", 1, 1000000},
      {"serve", "--header-timeout", Takes::kCount, "SECONDS",
       Count((uint64_t)std::chrono::duration_cast<std::chrono::seconds>(kGuard.head_deadline).count()),
       "drop a connection whose request head (request line and headers) is not all in this long after the "
       "connection opened or its previous response ended", 1, 1000000},
      {"serve", "--max-request-bytes", Takes::kCount, "N", Count(kDefaultMaxRequestBytes),
       "memory for one connection's request and response heads; a request target of up to half of it is "
       "served (the default passes " + Thousands(MaxTargetBytes(kDefaultMaxRequestBytes)) + " bytes, as "
       "nginx's default buffers and CloudFront do), a longer one gets 414, and headers past it 431. Serving "
       "the longest tags (" + Thousands(tag::kMaxTagLength) + " bytes, up to " +
           Thousands(3 * uint64_t{tag::kMaxTagLength}) + " percent-encoded) directly takes 524288",
       4096, 1 << 26},
      {"serve", "--tag-pattern", Takes::kText, "REGEX", std::nullopt,
       "serve only tags that REGEX (RE2's syntax, in its POSIX mode) matches whole; others get 403. A "
       "pattern that compiles to more than " + Thousands(kTagPatternSteps) + " steps or " +
           Thousands(kTagPatternMemory >> 20) + " MiB is refused", 0, 0,
       "The syntax is RE2's (https://github.com/google/re2/wiki/Syntax) in its POSIX mode: egrep's "
       "operators, bounded repetition such as {2,12}, bracket classes such as [a-z] and [[:alpha:]], no "
       "Perl classes such as \\d and no backreferences. The tag is matched as bytes (Latin-1), after "
       "percent-decoding, and must match whole: brand=[A-Z]{2,12}&lang=[a-z]{2} serves brand=ACME&lang=en "
       "and refuses brand=ACME&lang=en&x=1. Matching takes time linear in the tag's length."},
      {"serve", "--tag-pattern-file", Takes::kText, "FILE", std::nullopt,
       "the same, with REGEX read from FILE (at most " + Thousands(kPatternFileBytes) +
           " bytes, a trailing line feed dropped), and read again on SIGHUP"},
      {"serve", "--tag-form", Takes::kText, "FORM", "certificate",
       "certificate or padding: the form of the tags stamped (padding for installers whose stub predates the "
       "certificate form)"},
      {"serve", "--cache-control", Takes::kText, "VALUE", "public, max-age=3600", "Cache-Control of a file"},
      {"serve", "--drain-seconds", Takes::kCount, "N", "30",
       "on SIGTERM, wait at most this long for downloads under way", 0, 1000000},
      {"serve", "--sweep-seconds", Takes::kSeconds, "SECONDS", "2",
       "how often to let go of deleted and replaced files, whose disk space then comes back once their "
       "downloads end", 1, uint64_t{3600} * 1000},
      {"serve", "--metrics-listen", Takes::kText, "ADDR:PORT", std::nullopt,
       "serve GET /metrics on this address instead of the main one; \"off\" counts nothing and serves no "
       "metrics", 0, 0,
       "A public origin should keep its metrics off the public listener: give a loopback or private "
       "address here for the scraper. The metrics are described in the documentation's metrics.md."},
      {"serve", "--encodings", Takes::kText, "LIST", "zstd,gzip",
       "content codings offered to clients that ask for them (Accept-Encoding), in order of preference; "
       "\"identity\" alone offers none"},
      {"serve", "--cache-dir", Takes::kText, "DIR", std::nullopt,
       "where compressed pieces of the served files are kept (default $CACHE_DIRECTORY, else a private "
       "directory made at start and removed at exit)"},
      {"serve", "--cache-max-bytes", Takes::kCount, "N", "4294967296",
       "size of the piece files together; past it, files without a piece are sent as identity", 0,
       UINT64_MAX},
      {"serve", "--precompress-threads", Takes::kCount, "N", "1",
       "background threads, at the lowest priority, that compress new file versions", 1, 64},
  };
  return kOptions;
}

namespace {

// Total line width of help output, indentation included.
constexpr size_t kWidth = 79;

// Appends "(default X, at least N)" to the help text. An option without a fallback keeps its text
// unchanged.
std::string HelpText(const Option& option) {
  std::string text = option.help;
  if (!option.fallback) return text;
  std::string fallback = *option.fallback;
  // A default holding a blank is quoted so it reads as one argument: --cache-control shows
  // (default "public, max-age=3600").
  if (fallback.find(' ') != std::string::npos) fallback = "\"" + fallback + "\"";
  text += " (default " + fallback;
  // The lower bound is added only for kCount options whose least is above 0: --idle-timeout shows
  // "(default 30, at least 1)", while --threads shows only "(default 0)".
  if (option.takes == Takes::kCount && option.least > 0) text += ", at least " + std::to_string(option.least);
  return text + ")";
}

// `text` wrapped to kWidth, every line but the first indented to `column`.
std::string Wrap(const std::string& text, size_t column) {
  // Packs words greedily. The first line is also measured from `column`, because the caller has
  // already written the synopsis and padding up to it.
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    // A word is moved to a new line only when the current line already holds something. A single
    // word longer than the room therefore stays whole on a line of its own, rather than leaving an
    // empty line behind.
    if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(column, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    // Skips the blank after the word. After the last word, end equals the size, so at passes it
    // and the loop ends.
    at = end + 1;
  }
  return out + line + "\n";
}

// Seconds with up to three decimals, for messages: 1500 ms is "1.5".
std::string SecondsText(uint64_t ms) {
  // Splits ms into whole seconds and three millisecond digits, then trims. 1500 gives "1.500",
  // then "1.5". 2000 gives "2.000", then "2". 1 gives "0.001". The trimming loop always stops at
  // the decimal point at the latest.
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", (unsigned long long)(ms / 1000), (unsigned long long)(ms % 1000));
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// `text` as a count of 10^-decimals: digits, with at most `decimals` of
// them after one decimal point. False when it is no such number; one too
// large for 64 bits reads as UINT64_MAX.
bool ReadNumber(const std::string& text, int decimals, uint64_t* value) {
  // Traces with decimals 3: "0.25" has fraction 2 and digits "025", so v is 25, and scaling once
  // gives 250. "2" gives 2000. ".5" gives 500. "1." and "1.2345" are refused. With decimals 0, any
  // point is refused. A second point stays in `digits` and fails the digit check.
  std::string digits = text;
  int fraction = 0;
  size_t point = text.find('.');
  if (point != std::string::npos) {
    fraction = (int)(text.size() - point - 1);
    if (fraction == 0 || fraction > decimals) return false;
    digits.erase(point, 1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t v = 0;
  // Saturates instead of wrapping. The saturated value then fails the `most` check in Count or
  // Seconds, unless the bound itself is UINT64_MAX, as for --cache-max-bytes.
  for (char c : digits) v = v > UINT64_MAX / 100 ? UINT64_MAX : v * 10 + (uint64_t)(c - '0');
  // Supplies the decimals the text left out, so the result is always in units of 10^-decimals.
  for (int i = fraction; i < decimals; ++i) v = v > UINT64_MAX / 10 ? UINT64_MAX : v * 10;
  *value = v;
  return true;
}

}  // namespace

std::string Synopsis(const Option& option) {
  // A flag is shown by its name alone. Any other option is shown with its value placeholder.
  return option.takes == Takes::kNothing ? option.name : option.name + " " + option.value;
}

// Works in two passes. The first finds the widest synopsis, so that every help text starts at one
// column: 2 spaces, the widest synopsis, then 3 more. For pack, the widest is
// "--allow-missing-programs" (24 characters), giving column 29, so "--stub STUB.exe" is padded
// with 12 spaces.
std::string OptionsHelp(const std::string& command) {
  size_t widest = 0;
  for (const Option& option : Options())
    if (option.command == command) widest = std::max(widest, Synopsis(option).size());
  // No option belongs to `command`, so there is no block, and no column is computed from a width
  // of 0.
  if (widest == 0) return "";
  const size_t column = 2 + widest + 3;
  std::string out;
  for (const Option& option : Options()) {
    if (option.command != command) continue;
    std::string synopsis = Synopsis(option);
    // The padding width is never negative, since no synopsis is wider than `widest`.
    out += "  " + synopsis + std::string(column - 2 - synopsis.size(), ' ') + Wrap(HelpText(option), column);
  }
  return out;
}

// Scans left to right, taking a value with its option, so a value is never itself read as an
// option.
Arguments::Arguments(const std::string& command, const std::vector<std::string>& args) : command_(command) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--", any argument is an operand. So are an empty argument and a lone "-", being
    // shorter than 2, and anything not starting with '-'.
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Recognized for every command, without a table entry. It is never stored in given_, so giving
    // it twice is no error.
    if (a == "--help" || a == "-h") {
      help_ = true;
      continue;
    }
    // Matches on both command and name, so pack's -o and tag's -o are separate entries, and an
    // option of another command is unknown here.
    auto option = std::find_if(Options().begin(), Options().end(),
                               [&](const Option& o) { return o.command == command && o.name == a; });
    if (option == Options().end()) throw UsageError("unknown option " + a);
    std::string value;
    if (option->takes != Takes::kNothing) {
      // The option is last, so its value is missing.
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      value = args[++i];
    }
    // Duplicates are caught by the name as typed. A flag is stored with an empty value, and Has
    // only checks that the key is present.
    if (!given_.emplace(a, value).second) throw UsageError(a + " is given twice");
  }
}

// Throws a plain Error, not a UsageError: a name missing from the table comes from the calling
// code, not from the user's command line.
const Option& Arguments::Find(const std::string& name) const {
  for (const Option& option : Options())
    if (option.command == command_ && option.name == name) return option;
  throw Error("internal: " + command_ + " has no option " + name);
}

// Calls Find first, so asking for a name the command lacks fails even when nothing was given. An
// option with no fallback and no value yields "".
std::string Arguments::Text(const std::string& name) const {
  const Option& option = Find(name);
  auto given = given_.find(name);
  if (given != given_.end()) return given->second;
  return option.fallback.value_or("");
}

// Reads with zero decimals, so "1.5" is refused. A table fallback takes the same path, so it must
// be plain digits. Example: "--threads 2000" fails with "must be at most 1024".
uint64_t Arguments::Count(const std::string& name) const {
  const Option& option = Find(name);
  const std::string text = Text(name);
  uint64_t value = 0;
  if (!ReadNumber(text, 0, &value)) throw UsageError(name + " needs a number, not " + text);
  if (value < option.least) throw UsageError(name + " must be at least " + std::to_string(option.least));
  if (value > option.most) throw UsageError(name + " must be at most " + std::to_string(option.most));
  return value;
}

// Three decimals make the value milliseconds: "0.25" becomes 250 ms. Bound messages convert back
// with SecondsText, so "--sweep-seconds 0" reports "must be at least 0.001".
std::chrono::milliseconds Arguments::Seconds(const std::string& name) const {
  const Option& option = Find(name);
  const std::string text = Text(name);
  uint64_t ms = 0;
  if (!ReadNumber(text, 3, &ms)) throw UsageError(name + " needs a number of seconds (such as 2 or 0.25), not " + text);
  if (ms < option.least) throw UsageError(name + " must be at least " + SecondsText(option.least));
  if (ms > option.most) throw UsageError(name + " must be at most " + SecondsText(option.most));
  return std::chrono::milliseconds(ms);
}

}  // namespace stubtool::cli
