// SPDX-License-Identifier: ISC
#include "runtime/startup.h"

#include <unistd.h>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

constexpr int kStdout = 1;

// Help goes to standard output; the version banner goes wherever write_version_banner sends it.
// Either way the process ends with status 0.
[[noreturn]] void answer(int code, const ProgramTexts& texts, std::string_view argv0) {
  if (code == kHelpCode) {
    write_help(kStdout, texts, argv0);
  } else {
    write_version_banner(texts.name, texts.description);
  }
  _exit(0);
}

}  // namespace

// start_program_or_die runs before anything else here opens a file, so the standard descriptors
// are in place for the rest of the program.
ProgramOptions::ProgramOptions(int count, char* const* vector, const ProgramTexts& texts,
                               std::string_view short_options, std::span<const LongOption> long_options)
    : OptionScan(count, vector), texts_(texts), short_options_(short_options), long_options_(long_options) {
  start_program_or_die();
  argv0_ = invocation_name(count, vector, texts.name);
}

int ProgramOptions::next() {
  int code = next_option(*this, short_options_, long_options_);
  // Both are answered where they stand, so codes before them have already reached the caller's
  // loop.
  if (code == kHelpCode || code == kVersionCode) answer(code, texts_, argv0_);
  return code;
}

void write_help(int fd, const ProgramTexts& texts, std::string_view argv0) {
  const HelpText& help = texts.help;
  write_str(fd, help.before_name);
  // With ShownName::none neither branch writes, and the text spells the name itself.
  if (help.shown == ShownName::as_invoked) write_str(fd, argv0);
  if (help.shown == ShownName::last_component) write_str(fd, last_path_component(argv0));
  if (!help.after_name.empty()) write_str(fd, help.after_name);
  write_bug_report_line(fd);
  if (!help.after_bug_line.empty()) write_str(fd, help.after_bug_line);
}

int leading_operand(int argc, char* const* argv, LeadingArgument rule, const ProgramTexts& texts) {
  // Example: with help_when_sole, "prog --help" (argc 2) is answered, but "prog --help x" (argc 3)
  // is not looked at and returns 1; with help_or_separator_first both are answered, and "prog --
  // x" returns 2.
  bool looked_at = rule == LeadingArgument::help_when_sole ? argc == 2 : argc > 1;
  if (!looked_at) return 1;
  std::string_view first = argv[1];
  std::string_view argv0 = invocation_name(argc, argv, texts.name);
  if (first == "--help") answer(kHelpCode, texts, argv0);
  if (first == "--version") answer(kVersionCode, texts, argv0);
  return rule == LeadingArgument::help_or_separator_first && first == "--" ? 2 : 1;
}

void ProgramOptions::end_with_try_help() const {
  write_try_help(argv0_);
  _exit(kProgram.usage_status);
}

}  // namespace quarnkit
