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
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255, 255};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr quarnkit::ProgramTexts kTexts{
    "unpackprobe", "determines how to extract a file",
    {"Usage:\n  ", " -d <descriptions file> <file1> [<file2>...]\n\n"}};
// A descriptions file with an overlong line.
constexpr int kLongLineStatus = 1;

enum OptionCode : int { kDesc = 'd', kSilent = 'q' };

constexpr LongOption kLongOptions[] = {
    {"desc", ArgumentRule::required, kDesc},
    {"silent", ArgumentRule::none, kSilent},
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
};

constexpr std::string_view kUnknownFormat = "unknown format";

std::string_view command_of(const quarnkit::unpackprobe::Description* description) {
  if (description == nullptr) return kUnknownFormat;
  return {description->command, description->command_length};
}

}  // namespace

int main(int argc, char* argv[]) {
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "+d:q", kLongOptions);
  const char* descriptions_path = nullptr;
  bool silent = false;
  for (int code : scan) {
    switch (code) {
      case kDesc:
        descriptions_path = scan.argument;
        break;
      case kSilent:
        silent = true;
        break;
      default:
        scan.end_with_try_help();
    }
  }
  if (descriptions_path == nullptr) {
    quarnkit::write_str(2, "No descriptions supplied, try '");
    quarnkit::write_str(2, scan.argv0());
    quarnkit::write_str(2, " --help' for more information.\n");
    return quarnkit::kProgram.usage_status;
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
