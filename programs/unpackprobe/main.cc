// SPDX-License-Identifier: ISC
// unpackprobe: tells how each file is to be unpacked, by matching its first
// bytes against a descriptions file. A wrapper (a compressed stream, say) is
// decoded by unpackprobe-agent and the start of its contents matched again,
// giving a pipeline of two commands.
#include <unistd.h>

#include "programs/unpackprobe/descriptions.h"
#include "programs/unpackprobe/probe.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr std::string_view kDescription = "determines how to extract a file";
constexpr int kLongLineStatus = 1;

enum OptionCode : int {
  kDesc = 'd',
  kSilent = 'q',
  kHelp = 256,
  kVersion,
};

constexpr LongOption kLongOptions[] = {
    {"desc", ArgumentRule::required, kDesc},
    {"silent", ArgumentRule::none, kSilent},
    {"help", ArgumentRule::none, kHelp},
    {"version", ArgumentRule::none, kVersion},
};

constexpr std::string_view kUsageBody = " -d <descriptions file> <file1> [<file2>...]\n\n";
constexpr std::string_view kUnknownFormat = "unknown format";

[[noreturn]] void show_help(std::string_view argv0) {
  quarnkit::write_str(1, "Usage:\n  ");
  quarnkit::write_str(1, argv0);
  quarnkit::write_str(1, kUsageBody);
  quarnkit::write_bug_report_line(1);
  _exit(0);
}

std::string_view command_of(const quarnkit::unpackprobe::Description* description) {
  if (description == nullptr) return kUnknownFormat;
  return {description->command, description->command_length};
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::open_standard_descriptors_or_die();
  std::string_view argv0 = quarnkit::invocation_name(argc, argv, "unpackprobe");
  const char* descriptions_path = nullptr;
  bool silent = false;

  quarnkit::OptionScan scan(argc, argv);
  for (int code : quarnkit::option_codes(scan, "+d:q", kLongOptions)) {
    switch (code) {
      case kDesc:
        descriptions_path = scan.argument;
        break;
      case kSilent:
        silent = true;
        break;
      case kHelp:
        show_help(argv0);
      case kVersion:
        quarnkit::write_version_banner("unpackprobe", kDescription);
        return 0;
      default:
        quarnkit::write_try_help(argv0);
        return quarnkit::kProgram.fatal_status;
    }
  }
  if (descriptions_path == nullptr) {
    quarnkit::write_str(2, "No descriptions supplied, try '");
    quarnkit::write_str(2, argv0);
    quarnkit::write_str(2, " --help' for more information.\n");
    return quarnkit::kProgram.fatal_status;
  }

  // Loaded once and never freed: the list lives as long as the program.
  static quarnkit::unpackprobe::DescriptionList descriptions;
  if (quarnkit::unpackprobe::load_descriptions(descriptions_path, descriptions) == -1) return kLongLineStatus;

  for (int i = scan.index; i < argc; ++i) {
    // The name goes out before the file is looked at: a fatal failure on it
    // leaves the line standing after the name.
    if (!silent) {
      quarnkit::write_str(1, argv[i]);
      quarnkit::write_str(1, ": ");
    }
    quarnkit::unpackprobe::ProbeResult result;
    quarnkit::unpackprobe::probe_file(descriptions, argv[i], result);
    quarnkit::write_str(1, command_of(result.first));
    if (result.first != nullptr && result.first->chained != 0) {
      quarnkit::write_str(1, " | ");
      quarnkit::write_str(1, command_of(result.second));
    }
    quarnkit::write_str(1, "\n");
  }
  return 0;
}
