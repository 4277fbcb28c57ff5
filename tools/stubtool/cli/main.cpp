// stubtool: the command line over the core (pack, show, extract, tag) and
// the server.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "core/error.h"
#include "core/installer_contents.h"
#include "core/pack.h"
#include "core/signals.h"
#include "core/tag_command.h"
#include "help.h"
#include "serve/encoding.h"
#include "serve/serve.h"

namespace {

namespace cli = stubtool::cli;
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

// stubtool --help: the usage lines, the summary line (the manual page's
// NAME and the package's summary too), the commands, the exit codes.
std::string GeneralHelp() {
  const std::string text = help::kStubtool;
  const size_t usage_end = text.find("\n\n") + 2;
  return text.substr(0, usage_end) + "stubtool: " + STUBTOOL_SUMMARY + ".\n\n" + text.substr(usage_end) + "\n" +
         help::kExit;
}

// A command's whole --help: its text, then its options.
std::string Help(const std::string& command, const char* text) {
  std::string options = cli::OptionsHelp(command);
  return options.empty() ? text : std::string(text) + "\n" + options;
}

// One line: what is wrong, and where the help is ("stubtool pack --help").
int Usage(const std::string& message, const std::string& help_command) {
  std::cerr << "stubtool: " << OneLine(message) << " (see '" << help_command << "')\n";
  return kUsage;
}

// The tag for a terminal: control bytes (which a terminal would act on),
// bytes past ASCII and backslashes as \xNN.
std::string ForTerminal(const std::string& tag) {
  return stubtool::EscapeBytes(reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), true, "\\");
}

int RunPack(const cli::Arguments& a) {
  if (!a.Has("-o")) throw stubtool::UsageError("pack needs -o OUT.exe");
  if (a.operands().empty()) throw stubtool::UsageError("pack needs files or a directory to pack");
  fs::path stub_path = a.Has("--stub") ? fs::path(a.Text("--stub")) : DefaultStub();
  if (stub_path.empty()) throw stubtool::Error("cannot find the stub: give --stub STUB.exe");
  const fs::path output = a.Text("-o");
  stubtool::Pack(stub_path, std::vector<fs::path>(a.operands().begin(), a.operands().end()), output,
                 a.Has("--allow-missing-programs"));
  struct stat st;
  std::cout << "wrote " << OneLine(output.string());
  if (stat(output.c_str(), &st) == 0) std::cout << " (" << st.st_size << " bytes)";
  std::cout << "\n";
  return 0;
}

// 1 when --get finds no tag.
int RunTag(const cli::Arguments& a) {
  if ((int)a.Has("--set") + (int)a.Has("--get") + (int)a.Has("--clear") != 1 || a.operands().size() != 1)
    throw stubtool::UsageError("tag needs one file and one of --set, --get, --clear");
  const fs::path file = a.operands()[0];
  if (a.Has("--form") && !a.Has("--set"))
    throw stubtool::UsageError("--form goes with --set: --get and --clear take either form");
  tag::TagForm form = tag::TagForm::kCertificate;
  if (a.Has("--form") && !stubtool::ParseForm(a.Text("--form"), &form))
    throw stubtool::UsageError("--form takes certificate or padding, not " + a.Text("--form"));
  if (a.Has("--get")) {
    if (a.Has("-o")) throw stubtool::UsageError("--get writes no file");
    std::string why;
    std::optional<stubtool::FoundTag> found = stubtool::GetTag(file, &why);
    if (!found) {
      std::cerr << "stubtool: " << OneLine(file.string()) << " has no tag"
                << (why.empty() ? "" : " that the stub reads: " + why) << "\n";
      return kFailure;
    }
    std::cout << (isatty(STDOUT_FILENO) ? ForTerminal(found->text) : found->text) << "\n";
    // Standard output holds the tag alone, for scripts; the form goes beside
    // it, once the tag has arrived (a failure to print it is the one message).
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
      std::cerr << "stubtool: " << OneLine(file.string()) << ": the tag is in the " << stubtool::FormName(found->form)
              << " form\n";
    return 0;
  }
  const fs::path output = a.Has("-o") ? fs::path(a.Text("-o")) : file;
  if (a.Has("--set")) {
    stubtool::SetTag(file, a.Text("--set"), form, output);
    std::cout << "tagged " << OneLine(output.string()) << " (" << stubtool::FormName(form) << " form)\n";
  } else if (stubtool::ClearTag(file, output)) {
    std::cout << "cleared the tag of " << OneLine(output.string()) << "\n";
  } else {
    std::cout << OneLine(file.string()) << " has no tag\n";
  }
  return 0;
}

int RunShow(const cli::Arguments& a) {
  if (a.operands().size() != 1) throw stubtool::UsageError("show takes one file");
  stubtool::Show(a.operands()[0], std::cout);
  return 0;
}

int RunExtract(const cli::Arguments& a) {
  if (a.operands().size() != 2) throw stubtool::UsageError("extract takes a file and a directory");
  size_t n = stubtool::Extract(a.operands()[0], a.operands()[1]);
  std::cout << "wrote " << n << " files into " << OneLine(a.operands()[1]) << "\n";
  return 0;
}

int RunServe(const cli::Arguments& a) {
  if (a.operands().size() != 1) throw stubtool::UsageError("serve takes one directory");
  stubtool::ServeOptions options;
  options.directory = a.operands()[0];
  options.listen = a.Text("--listen");
  options.listen_given = a.Has("--listen");
  options.metrics_listen = a.Text("--metrics-listen");
  options.threads = (unsigned)a.Count("--threads");
  options.max_connections = (unsigned)a.Count("--max-connections");
  options.max_per_client = (unsigned)a.Count("--max-connections-per-client");
  options.trusted_proxies = a.Text("--trusted-proxies");
  if (a.Has("--trusted-proxies") && options.trusted_proxies.empty())
    throw stubtool::UsageError("--trusted-proxies needs at least one address");
  options.idle_timeout = (unsigned)a.Count("--idle-timeout");
  options.header_timeout = (unsigned)a.Count("--header-timeout");
  options.max_request_bytes = (size_t)a.Count("--max-request-bytes");
  if (a.Has("--tag-pattern")) options.tag_pattern = a.Text("--tag-pattern");
  if (a.Has("--tag-pattern-file")) options.tag_pattern_file = a.Text("--tag-pattern-file");
  if (a.Has("--tag-form") && !stubtool::ParseForm(a.Text("--tag-form"), &options.tag_form))
    throw stubtool::UsageError("--tag-form takes certificate or padding, not " + a.Text("--tag-form"));
  options.cache_control = a.Text("--cache-control");
  options.drain_seconds = (unsigned)a.Count("--drain-seconds");
  options.sweep = a.Seconds("--sweep-seconds");
  std::string error;
  if (!stubtool::ParseEncodings(a.Text("--encodings"), &options.encodings, &error))
    throw stubtool::UsageError(error);
  if (a.Has("--cache-dir")) options.cache_dir = a.Text("--cache-dir");
  options.cache_max_bytes = a.Count("--cache-max-bytes");
  options.precompress_threads = (unsigned)a.Count("--precompress-threads");
  // The library drops a header holding a line break, silently: every
  // response would go out with no Cache-Control at all.
  for (unsigned char c : options.cache_control)
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw stubtool::UsageError("--cache-control must be one line of text");
  if (options.tag_pattern && options.tag_pattern_file)
    throw stubtool::UsageError("--tag-pattern and --tag-pattern-file cannot be given together");
  stubtool::RunServe(options);
  return 0;
}

struct Command {
  const char* name;
  const char* text;  // its --help, before the options
  int (*run)(const cli::Arguments&);
};

const Command kCommands[] = {
    {"pack", help::kPack, RunPack},
    {"show", help::kShow, RunShow},
    {"extract", help::kExtract, RunExtract},
    {"tag", help::kTag, RunTag},
    {"serve", help::kServe, RunServe},
};

int Run(const std::string& name, const std::vector<std::string>& args) {
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    const std::string help = Help(command.name, command.text);
    try {
      cli::Arguments parsed(command.name, args);
      if (parsed.help()) return std::cout << help, 0;
      return command.run(parsed);
    } catch (const stubtool::UsageError& e) {
      return Usage(e.what(), std::string("stubtool ") + command.name + " --help");
    }
  }
  if (name == "--help" || name == "-h" || name == "help") return std::cout << GeneralHelp(), 0;
  if (name == "--version") return std::cout << "stubtool " << STUBTOOL_VERSION << "\n", 0;
  return Usage("unknown command " + name, "stubtool --help");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given", "stubtool --help");
  std::vector<std::string> args(argv + 2, argv + argc);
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
