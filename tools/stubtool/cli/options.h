// The options of every command in one table: the parser, each command's
// --help and the manual page (made from --help and the long texts at build
// time) all read it. Defaults and bounds that the code holds as constants
// are taken from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stubtool::cli {

// What an option takes after its name.
enum class Takes {
  kNothing,  // a flag
  kText,
  kCount,    // a whole number from `least` to `most`
  kSeconds,  // a number of seconds with up to three decimals, `least` to `most` ms
};

struct Option {
  std::string command;   // "serve"
  std::string name;      // "--listen"
  Takes takes;
  std::string value;     // what help calls the value: "ADDR:PORT"
  std::optional<std::string> fallback;  // the value when not given, as it would be typed
  std::string help;      // what it does; --help adds the default and a lower bound
  uint64_t least = 0, most = 0;
  std::string details = "";  // the manual page's further paragraph, if any
};

// Every option of every command, in the order --help lists them.
const std::vector<Option>& Options();

// How an option is written in help: "--listen ADDR:PORT".
std::string Synopsis(const Option& option);

// The options block of `command`'s --help: one option a line, each help
// text in one column and wrapped; empty for a command without options.
std::string OptionsHelp(const std::string& command);

// A command's arguments, parsed against the table: options (each at most
// once), then operands. "--" ends the options; the value of an option is the
// next argument, whatever it looks like ("--set -h" sets the tag "-h").
// Throws UsageError for an argument the command cannot take.
class Arguments {
 public:
  Arguments(const std::string& command, const std::vector<std::string>& args);

  bool help() const { return help_; }
  const std::vector<std::string>& operands() const { return operands_; }
  // Whether `name` was given.
  bool Has(const std::string& name) const { return given_.count(name) != 0; }
  // The value given, else the default, else empty.
  std::string Text(const std::string& name) const;
  // The value given or the default, read and bounded as the table says.
  uint64_t Count(const std::string& name) const;
  std::chrono::milliseconds Seconds(const std::string& name) const;

 private:
  const Option& Find(const std::string& name) const;

  std::string command_;
  std::map<std::string, std::string> given_;  // a flag's value is empty
  std::vector<std::string> operands_;
  bool help_ = false;
};

}  // namespace stubtool::cli
