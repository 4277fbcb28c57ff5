// stubtool: packs a product into the stub, and shows and extracts what a
// packed installer carries.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "installer_contents.h"
#include "pack.h"
#include "pe_file.h"
#include "serve.h"
#include "tag_command.h"

namespace {

namespace fs = std::filesystem;

// kFailure is for a reported error, or for --get finding no tag. kUsage is for a command line that
// could not be understood.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Printed on stdout for help, and after a usage message on stderr.
const char kHelp[] =
    "usage: stubtool COMMAND [ARGUMENTS]\n"
    "\n"
    "  pack      write an installer: the stub carrying a product's files\n"
    "  show      list the resources, payload, signature and tag of a file\n"
    "  extract   write the payload files of an installer into a directory\n"
    "  tag       stamp, read or clear the installer tag of a signed installer\n"
    "  serve     serve the signed installers of a directory over HTTP, tagged per request\n"
    "\n"
    "stubtool COMMAND --help describes each command.\n";

const char kPackHelp[] =
    "usage: stubtool pack [--stub STUB.exe] -o OUT.exe FILE... | DIRECTORY\n"
    "\n"
    "Writes OUT.exe: a copy of the stub that carries each file as one payload\n"
    "record, RT_RCDATA 1000 onwards, in the order given (a directory's files by\n"
    "name, in byte order). Record times are the files' modification times, or\n"
    "SOURCE_DATE_EPOCH when it is set; the same inputs give the same bytes.\n"
    "The stub must be unsigned: sign the installer after packing.\n"
    "\n"
    "  --stub STUB.exe   the stub to pack into (default: the one built with this tool)\n"
    "  -o OUT.exe        the installer to write; nothing is written on failure\n";

const char kShowHelp[] =
    "usage: stubtool show FILE\n"
    "\n"
    "Lists the resources of FILE, its payload records (number, name, size, time\n"
    "stamp in UTC), whether it is signed, and its installer tag if any.\n";

const char kExtractHelp[] =
    "usage: stubtool extract FILE DIRECTORY\n"
    "\n"
    "Writes the payload records of FILE into DIRECTORY (made if missing), one\n"
    "file per record, refusing any record the stub would refuse.\n";

const char kTagHelp[] =
    "usage: stubtool tag FILE --set TAG [-o OUT]\n"
    "       stubtool tag FILE --get\n"
    "       stubtool tag FILE --clear [-o OUT]\n"
    "\n"
    "The installer tag is a short byte string stored behind the signature of a\n"
    "signed installer, which the stub passes on to the programs it starts.\n"
    "Stamping it leaves the signature valid: pack, sign once, then tag each\n"
    "download.\n"
    "\n"
    "  --set TAG   stamp TAG, replacing any tag; TAG may not hold a blank, a\n"
    "              double quote or a zero byte, nor be longer than 65,534 bytes\n"
    "  --get       print the tag as the stub reads it; exit code 1 when none\n"
    "  --clear     remove the tag and restore the certificate table's sizes\n"
    "  -o OUT      write OUT instead of changing FILE (FILE is replaced through a\n"
    "              temporary file otherwise, never left half-written)\n";

// The stub installed beside the tool, else the one in the build tree.
fs::path DefaultStub() {
  // /proc/self/exe names the running binary. For an installed layout such as
  // /usr/local/bin/stubtool, the stub is looked for at /usr/local/share/exestub/exestub.exe. Any
  // error, or no such file, falls back to the STUBTOOL_BUILT_STUB macro.
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path installed = self.parent_path().parent_path() / "share" / "exestub" / "exestub.exe";
    if (fs::exists(installed, error)) return installed;
  }
  return STUBTOOL_BUILT_STUB;
}

// Any argument counts, in any position. So "pack -o x.exe --help" prints help and packs nothing,
// and so does a --set value of -h.
bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// The message comes first, then the command's whole help, both on stderr.
int Usage(const std::string& message, const char* help) {
  std::cerr << "stubtool: " << message << "\n\n" << help;
  return kUsage;
}

int RunPack(const std::vector<std::string>& args) {
  fs::path stub = DefaultStub(), output;
  std::vector<fs::path> inputs;
  // Options and inputs may interleave, and a repeated --stub or -o keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stub" || args[i] == "-o") {
      if (i + 1 >= args.size()) return Usage(args[i] + " needs a value", kPackHelp);
      // A reference to the field being set, so one branch serves both options.
      fs::path& target = args[i] == "-o" ? output : stub;
      target = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Usage("unknown option " + args[i], kPackHelp);
    } else {
      inputs.push_back(args[i]);
    }
  }
  if (output.empty()) return Usage("pack needs -o OUT.exe", kPackHelp);
  if (inputs.empty()) return Usage("pack needs files or a directory to pack", kPackHelp);
  // Pack reports failure by throwing, which main catches, so the size below is read only after a
  // successful pack.
  stubtool::Pack(stub, inputs, output);
  std::cout << "wrote " << output.string() << " (" << fs::file_size(output) << " bytes)\n";
  return 0;
}

int RunTag(const std::vector<std::string>& args) {
  fs::path file, output;
  std::string action, tag;
  // Accepts exactly one file and exactly one of --set, --get and --clear, in any order.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--set" || a == "-o") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value", kTagHelp);
      // -o sets only the output and skips the action check below.
      if (a == "-o") {
        output = args[++i];
        continue;
      }
      // The next argument is taken as the tag whatever it looks like, so a tag such as "-x" is
      // accepted here.
      tag = args[++i];
    } else if (a != "--get" && a != "--clear") {
      // A second file, or any other argument starting with a dash, is refused.
      if (!file.empty() || (a.size() > 1 && a[0] == '-')) return Usage("unexpected argument " + a, kTagHelp);
      file = a;
      continue;
    }
    // A second action, even the same one repeated, is refused.
    if (!action.empty()) return Usage("give one of --set, --get and --clear", kTagHelp);
    action = a;
  }
  if (file.empty() || action.empty()) return Usage("tag needs a file and one of --set, --get, --clear", kTagHelp);
  if (action == "--get") {
    if (!output.empty()) return Usage("--get writes no file", kTagHelp);
    std::optional<std::string> found = stubtool::GetTag(file);
    if (!found) {
      std::cerr << "stubtool: " << file.string() << " has no tag\n";
      return kFailure;
    }
    std::cout << *found << "\n";
    return 0;
  }
  // With no -o, the file is rewritten in place.
  if (output.empty()) output = file;
  if (action == "--set") {
    stubtool::SetTag(file, tag, output);
    std::cout << "tagged " << output.string() << "\n";
  } else if (stubtool::ClearTag(file, output)) {
    std::cout << "cleared the tag of " << output.string() << "\n";
  } else {
    std::cout << file.string() << " has no tag\n";
  }
  return 0;
}

int Run(const std::string& command, const std::vector<std::string>& args) {
  if (command == "tag") {
    // Help is checked before the arguments are counted, so "show --help extra" still prints help.
    if (WantsHelp(args)) return std::cout << kTagHelp, 0;
    return RunTag(args);
  }
  if (command == "serve") {
    if (WantsHelp(args)) return std::cout << stubtool::kServeHelp, 0;
    return stubtool::RunServe(args);
  }
  if (command == "pack") {
    if (WantsHelp(args)) return std::cout << kPackHelp, 0;
    return RunPack(args);
  }
  if (command == "show") {
    if (WantsHelp(args)) return std::cout << kShowHelp, 0;
    if (args.size() != 1) return Usage("show takes one file", kShowHelp);
    stubtool::Show(args[0], std::cout);
    return 0;
  }
  if (command == "extract") {
    if (WantsHelp(args)) return std::cout << kExtractHelp, 0;
    if (args.size() != 2) return Usage("extract takes a file and a directory", kExtractHelp);
    size_t n = stubtool::Extract(args[0], args[1]);
    std::cout << "wrote " << n << " files into " << args[1] << "\n";
    return 0;
  }
  // Top-level help words are matched only after every command name, and anything else is an
  // unknown command.
  if (command == "--help" || command == "-h" || command == "help") return std::cout << kHelp, 0;
  return Usage("unknown command " + command, kHelp);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is the command, and only the arguments after it are passed on.
  if (argc < 2) return Usage("no command given", kHelp);
  std::vector<std::string> args(argv + 2, argv + argc);
  // These three kinds of failure become one line on stderr and exit code 1. Any other exception is
  // not caught here.
  try {
    return Run(argv[1], args);
  } catch (const stubtool::Error& e) {
    std::cerr << "stubtool: " << e.what() << "\n";
  } catch (const fs::filesystem_error& e) {
    std::cerr << "stubtool: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "stubtool: out of memory\n";
  }
  return kFailure;
}
