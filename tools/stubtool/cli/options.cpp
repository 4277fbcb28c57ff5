#include "cli/options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/error.h"
#include "serve/request_memory.h"
#include "tag/installer_tag_format.h"

namespace stubtool::cli {

const std::vector<Option>& Options() {
  static const std::string kMaxRequestBytes = std::to_string(kDefaultMaxRequestBytes);
  static const std::vector<Option> kOptions = {
      {"pack", "--stub", Takes::kText, "STUB.exe", nullptr,
       "the stub to pack into (default: the one installed with this tool)"},
      {"pack", "-o", Takes::kText, "OUT.exe", nullptr,
       "the installer to write; nothing is written on failure. An existing OUT.exe keeps its owner, group and "
       "mode; it must be a regular file, outside the directories packed"},

      {"tag", "--set", Takes::kText, "TAG", nullptr,
       "stamp TAG, replacing any tag of either form; TAG may not hold a blank, a double quote or a zero byte, "
       "nor be longer than " + Thousands(tag::kMaxTagLength) + " bytes"},
      {"tag", "--form", Takes::kText, "FORM", "certificate", "certificate or padding: the form --set writes"},
      {"tag", "--get", Takes::kNothing, "", nullptr,
       "print the tag as the stub reads it, and its form on standard error; exit code 1 when none. On a "
       "terminal, bytes outside printable ASCII and backslashes are shown as \\xNN"},
      {"tag", "--clear", Takes::kNothing, "", nullptr,
       "remove the tag, of either form: the signed file comes back byte for byte"},
      {"tag", "-o", Takes::kText, "OUT", nullptr,
       "write OUT instead of changing FILE (FILE is replaced through a temporary file otherwise, never left "
       "half-written, keeping its owner, group and mode; a symbolic link stays, its target is stamped)"},

      {"serve", "--listen", Takes::kText, "ADDR:PORT", "127.0.0.1:8080",
       "address to listen on; port 0 picks a free one, printed at start"},
      {"serve", "--threads", Takes::kCount, "N", "0", "worker threads; 0 for one per processor", 0, 1024},
      {"serve", "--max-connections", Takes::kCount, "N", "1000",
       "connections at once; more are closed as they come", 1, 1000000},
      // At least 1: the HTTP library takes 0 as no timeout at all, which
      // would let idle clients hold every connection.
      {"serve", "--max-connections-per-client", Takes::kCount, "N", "100",
       "connections at once from one client address; 0 for no cap. Behind a proxy every connection comes "
       "from the proxy: raise it to --max-connections", 0, 1000000},
      {"serve", "--idle-timeout", Takes::kCount, "SECONDS", "30",
       "drop a connection that sends or reads nothing for this long", 1, 1000000},
      {"serve", "--header-timeout", Takes::kCount, "SECONDS", "10",
       "drop a connection whose request head (request line and headers) is not all in this long after the "
       "connection opened or its previous response ended", 1, 1000000},
      {"serve", "--max-request-bytes", Takes::kCount, "N", kMaxRequestBytes.c_str(),
       "memory for one connection's request and response heads; a request target of up to half of it is "
       "served (the default passes 8,192 bytes, as nginx's default buffers and CloudFront do), a longer one "
       "gets 414, and headers past it 431. Serving the longest tags (65,534 bytes, up to 196,602 "
       "percent-encoded) directly takes 524288", 4096, 1 << 26},
      {"serve", "--tag-pattern", Takes::kText, "REGEX", nullptr,
       "serve only tags that REGEX (POSIX extended) matches whole; others get 403. A pattern that compiles "
       "to more than 1,000 steps or 2 MiB is refused"},
      {"serve", "--tag-pattern-file", Takes::kText, "FILE", nullptr,
       "the same, with REGEX read from FILE (a trailing line feed dropped), and read again on SIGHUP"},
      {"serve", "--tag-form", Takes::kText, "FORM", "certificate",
       "certificate or padding: the form of the tags stamped (padding for installers whose stub predates the "
       "certificate form)"},
      {"serve", "--cache-control", Takes::kText, "VALUE", "public, max-age=3600", "Cache-Control of a file"},
      {"serve", "--drain-seconds", Takes::kCount, "N", "30",
       "on SIGTERM, wait at most this long for downloads under way", 0, 1000000},
      {"serve", "--sweep-seconds", Takes::kSeconds, "SECONDS", "2",
       "how often to let go of deleted and replaced files, whose disk space then comes back once their "
       "downloads end", 1, 3600 * 1000},
      {"serve", "--metrics-listen", Takes::kText, "ADDR:PORT", nullptr,
       "serve GET /metrics on this address instead of the main one; \"off\" counts nothing and serves no "
       "metrics"},
  };
  return kOptions;
}

namespace {

constexpr size_t kWidth = 79;

// How an option is written in help: "--listen ADDR:PORT".
std::string Synopsis(const Option& option) {
  return option.takes == Takes::kNothing ? option.name : option.name + " " + option.value;
}

std::string HelpText(const Option& option) {
  std::string text = option.help;
  if (option.fallback == nullptr) return text;
  std::string fallback = option.fallback;
  if (fallback.find(' ') != std::string::npos) fallback = "\"" + fallback + "\"";
  text += " (default " + fallback;
  if (option.takes == Takes::kCount && option.least > 0) text += ", at least " + std::to_string(option.least);
  return text + ")";
}

// `text` wrapped to kWidth, every line but the first indented to `column`.
std::string Wrap(const std::string& text, size_t column) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(column, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return out + line + "\n";
}

// Seconds with up to three decimals, for messages: 1500 ms is "1.5".
std::string SecondsText(uint64_t ms) {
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
  for (char c : digits) v = v > UINT64_MAX / 100 ? UINT64_MAX : v * 10 + (uint64_t)(c - '0');
  for (int i = fraction; i < decimals; ++i) v = v > UINT64_MAX / 10 ? UINT64_MAX : v * 10;
  *value = v;
  return true;
}

}  // namespace

std::string OptionsHelp(const std::string& command) {
  size_t widest = 0;
  for (const Option& option : Options())
    if (option.command == command) widest = std::max(widest, Synopsis(option).size());
  if (widest == 0) return "";
  const size_t column = 2 + widest + 3;
  std::string out;
  for (const Option& option : Options()) {
    if (option.command != command) continue;
    std::string synopsis = Synopsis(option);
    out += "  " + synopsis + std::string(column - 2 - synopsis.size(), ' ') + Wrap(HelpText(option), column);
  }
  return out;
}

Arguments::Arguments(const std::string& command, const std::vector<std::string>& args) : command_(command) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      help_ = true;
      continue;
    }
    auto option = std::find_if(Options().begin(), Options().end(),
                               [&](const Option& o) { return o.command == command && o.name == a; });
    if (option == Options().end()) throw UsageError("unknown option " + a);
    std::string value;
    if (option->takes != Takes::kNothing) {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      value = args[++i];
    }
    if (!given_.emplace(a, value).second) throw UsageError(a + " is given twice");
  }
}

const Option& Arguments::Find(const std::string& name) const {
  for (const Option& option : Options())
    if (option.command == command_ && option.name == name) return option;
  throw Error("internal: " + command_ + " has no option " + name);
}

std::string Arguments::Text(const std::string& name) const {
  const Option& option = Find(name);
  auto given = given_.find(name);
  if (given != given_.end()) return given->second;
  return option.fallback != nullptr ? option.fallback : "";
}

uint64_t Arguments::Count(const std::string& name) const {
  const Option& option = Find(name);
  const std::string text = Text(name);
  uint64_t value = 0;
  if (!ReadNumber(text, 0, &value)) throw UsageError(name + " needs a number, not " + text);
  if (value < option.least) throw UsageError(name + " must be at least " + std::to_string(option.least));
  if (value > option.most) throw UsageError(name + " must be at most " + std::to_string(option.most));
  return value;
}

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
