// stubtool: packs a product into the stub, and shows and extracts what a
// packed installer carries.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "help.h"
#include "core/error.h"
#include "core/installer_contents.h"
#include "core/output_file.h"
#include "core/pack.h"
#include "serve/serve.h"
#include "core/tag_command.h"

namespace {

namespace fs = std::filesystem;
using stubtool::OneLine;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The stub that pack uses by default. An installed stubtool finds it at its
// place relative to its own binary (STUBTOOL_STUB_FROM_BIN); the build
// tree's stubtool uses the build tree's stub.
fs::path DefaultStub() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::path();
  if (fs::equivalent(self.parent_path(), STUBTOOL_BUILD_DIR, error)) return STUBTOOL_BUILT_STUB;
  return (self.parent_path() / STUBTOOL_STUB_FROM_BIN).lexically_normal();
}

int Usage(const std::string& message, const char* help) {
  std::cerr << "stubtool: " << OneLine(message) << "\n\n" << help;
  return kUsage;
}

// A command's arguments: options (each at most once), then operands. "--"
// ends the options; the value of an option is the next argument, whatever
// it looks like ("--set -h" sets the tag "-h").
struct Arguments {
  std::map<std::string, std::string> options;  // flags have an empty value
  std::vector<std::string> operands;
  bool help = false;
};

// Empty when `args` parse, else the usage error.
std::string Parse(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                  const std::set<std::string>& flags, Arguments* parsed) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      parsed->operands.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      parsed->help = true;
    } else if (with_value.count(a) != 0 || flags.count(a) != 0) {
      std::string value;
      if (with_value.count(a) != 0) {
        if (i + 1 >= args.size()) return a + " needs a value";
        value = args[++i];
      }
      if (!parsed->options.emplace(a, value).second) return a + " is given twice";
    } else {
      return "unknown option " + a;
    }
  }
  return "";
}

// The tag for a terminal: control bytes (which a terminal would act on),
// bytes past ASCII and backslashes as \xNN.
std::string ForTerminal(const std::string& tag) {
  return stubtool::EscapeBytes(reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), true, "\\");
}

int RunPack(const Arguments& a) {
  if (a.help) return std::cout << help::kPack, 0;
  auto o = a.options.find("-o"), stub = a.options.find("--stub");
  if (o == a.options.end()) return Usage("pack needs -o OUT.exe", help::kPack);
  if (a.operands.empty()) return Usage("pack needs files or a directory to pack", help::kPack);
  fs::path stub_path = stub != a.options.end() ? fs::path(stub->second) : DefaultStub();
  if (stub_path.empty()) throw stubtool::Error("cannot find the stub: give --stub STUB.exe");
  const fs::path output = o->second;
  stubtool::Pack(stub_path, std::vector<fs::path>(a.operands.begin(), a.operands.end()), output);
  struct stat st;
  std::cout << "wrote " << OneLine(output.string());
  if (stat(output.c_str(), &st) == 0) std::cout << " (" << st.st_size << " bytes)";
  std::cout << "\n";
  return 0;
}

int RunTag(const Arguments& a) {
  if (a.help) return std::cout << help::kTag, 0;
  int actions = (int)a.options.count("--set") + (int)a.options.count("--get") + (int)a.options.count("--clear");
  if (actions != 1 || a.operands.size() != 1)
    return Usage("tag needs one file and one of --set, --get, --clear", help::kTag);
  const fs::path file = a.operands[0];
  auto o = a.options.find("-o");
  if (a.options.count("--get") != 0) {
    if (o != a.options.end()) return Usage("--get writes no file", help::kTag);
    std::optional<std::string> found = stubtool::GetTag(file);
    if (!found) {
      std::cerr << "stubtool: " << OneLine(file.string()) << " has no tag\n";
      return kFailure;
    }
    std::cout << (isatty(STDOUT_FILENO) ? ForTerminal(*found) : *found) << "\n";
    return 0;
  }
  const fs::path output = o != a.options.end() ? fs::path(o->second) : file;
  auto set = a.options.find("--set");
  if (set != a.options.end()) {
    stubtool::SetTag(file, set->second, output);
    std::cout << "tagged " << OneLine(output.string()) << "\n";
  } else if (stubtool::ClearTag(file, output)) {
    std::cout << "cleared the tag of " << OneLine(output.string()) << "\n";
  } else {
    std::cout << OneLine(file.string()) << " has no tag\n";
  }
  return 0;
}

int RunShow(const Arguments& a) {
  if (a.help) return std::cout << help::kShow, 0;
  if (a.operands.size() != 1) return Usage("show takes one file", help::kShow);
  stubtool::Show(a.operands[0], std::cout);
  return 0;
}

int RunExtract(const Arguments& a) {
  if (a.help) return std::cout << help::kExtract, 0;
  if (a.operands.size() != 2) return Usage("extract takes a file and a directory", help::kExtract);
  size_t n = stubtool::Extract(a.operands[0], a.operands[1]);
  std::cout << "wrote " << n << " files into " << OneLine(a.operands[1]) << "\n";
  return 0;
}

int RunServe(const Arguments& a) {
  if (a.help) return std::cout << help::kServe, 0;
  return stubtool::RunServe(a.options, a.operands);
}

struct Command {
  const char* name;
  const char* help;
  std::set<std::string> with_value, flags;
  int (*run)(const Arguments&);
};

const Command kCommands[] = {
    {"pack", help::kPack, {"-o", "--stub"}, {}, RunPack},
    {"show", help::kShow, {}, {}, RunShow},
    {"extract", help::kExtract, {}, {}, RunExtract},
    {"tag", help::kTag, {"--set", "-o"}, {"--get", "--clear"}, RunTag},
    {"serve", help::kServe, {"--listen", "--threads", "--max-connections", "--idle-timeout", "--max-request-bytes",
                             "--tag-pattern", "--cache-control", "--drain-seconds", "--metrics-listen"}, {}, RunServe},
};

int Run(const std::string& name, const std::vector<std::string>& args) {
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    Arguments parsed;
    std::string error = Parse(args, command.with_value, command.flags, &parsed);
    if (!error.empty()) return Usage(error, command.help);
    try {
      return command.run(parsed);
    } catch (const stubtool::UsageError& e) {
      return Usage(e.what(), command.help);
    }
  }
  if (name == "--help" || name == "-h" || name == "help") return std::cout << help::kStubtool, 0;
  if (name == "--version") return std::cout << "stubtool " << STUBTOOL_VERSION << "\n", 0;
  return Usage("unknown command " + name, help::kStubtool);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given", help::kStubtool);
  std::vector<std::string> args(argv + 2, argv + argc);
  // Past a file size limit a write fails with EFBIG, which every command
  // reports and cleans up after, instead of the process being killed
  // with its temporary or half-written files left behind.
  signal(SIGXFSZ, SIG_IGN);
  stubtool::CatchSignals();
  int code = kFailure;
  try {
    code = Run(argv[1], args);
  } catch (const stubtool::Error& e) {
    std::cerr << "stubtool: " << OneLine(e.what()) << "\n";
  } catch (const fs::filesystem_error& e) {
    std::cerr << "stubtool: " << OneLine((e.path1().empty() ? "" : e.path1().string() + ": ") + e.code().message())
              << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "stubtool: out of memory\n";
  }
  // What was printed must have arrived: "tag FILE --get > f" on a full disk
  // or a closed standard output is a failure, not a tag.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "stubtool: cannot write to standard output: " << std::strerror(errno) << "\n";
    return kFailure;
  }
  return code;
}
