// SPDX-License-Identifier: ISC
// The start of a suite program: the standard descriptors and the invocation
// name, and the answers to --help, --version and a bad option.
#pragma once
#ifndef QUARNKIT_USES_RUNTIME
#error "runtime/startup.h: for code that links quarnkit_runtime"
#endif

#include <span>
#include <string_view>

#include "runtime/cmdline.h"

namespace quarnkit {

// How a help text shows the program's name.
enum class ShownName : unsigned char {
  as_invoked,      // argv[0] as it stands
  last_component,  // argv[0] after its last "/"
  none,            // the text spells the name itself
};

// A help text: `before_name`, the name as `shown` says, `after_name`, the
// line "Please report bugs to ..." and `after_bug_line`, one write each.
struct HelpText {
  std::string_view before_name;
  std::string_view after_name = {};
  ShownName shown = ShownName::as_invoked;
  std::string_view after_bug_line = {};
};

// What a program shows of itself for --help and --version.
struct ProgramTexts {
  std::string_view name;         // on the version banner
  std::string_view description;  // the version banner's second word group
  HelpText help;
};

// The help text on `fd`, naming the program by `argv0`.
void write_help(int fd, const ProgramTexts& texts, std::string_view argv0);

// --help and --version as long options, with codes apart from every option
// letter and every code a program gives its own options.
inline constexpr int kHelpCode = 0x10000;
inline constexpr int kVersionCode = 0x10001;
inline constexpr LongOption kHelpOption{"help", ArgumentRule::none, kHelpCode};
inline constexpr LongOption kVersionOption{"version", ArgumentRule::none, kVersionCode};

// The option loop of a program, from the very start of its main:
//   quarnkit::ProgramOptions scan(argc, argv, kTexts, "+", kLongOptions);
//   for (int code : scan) switch (code) ...
// Made first of all: it runs start_program_or_die, so that a file opened
// later cannot take a closed standard number and a broken pipe is a failed
// write, not the end of the program. The loop yields the codes of next_option, and
// answers --help (the help text) and --version (the version banner) itself,
// where they stand among the options: on standard output, then the end with
// status 0, whether or not the write worked.
class ProgramOptions : public OptionScan {
 public:
  ProgramOptions(int count, char* const* vector, const ProgramTexts& texts, std::string_view short_options,
                 std::span<const LongOption> long_options);

  // The invocation name; the program's name when argv is empty.
  std::string_view argv0() const { return argv0_; }

  // After the parser's complaint: "Try '<argv0> --help' ..." on standard
  // error, then the end with the program's usage status.
  [[noreturn]] void end_with_try_help() const;

  // The next code as the loop yields it: kOptionsDone where the operands
  // begin, kOptionError after the parser's complaint.
  int next();

  struct End {};
  class Iterator {
   public:
    explicit Iterator(ProgramOptions& options) : options_(&options), code_(options.next()) {}
    int operator*() const { return code_; }
    Iterator& operator++() {
      code_ = options_->next();
      return *this;
    }
    bool operator==(End) const { return code_ == kOptionsDone; }

   private:
    ProgramOptions* options_;
    int code_;
  };
  Iterator begin() { return Iterator(*this); }
  End end() const { return {}; }

 private:
  ProgramTexts texts_;
  std::string_view short_options_;
  std::span<const LongOption> long_options_;
  std::string_view argv0_;
};

// How a program without an option parser reads its first argument.
enum class LeadingArgument : unsigned char {
  // "--help" or "--version" only as the one argument; "--" is an operand.
  help_when_sole,
  // "--help" or "--version" as the first argument, whatever follows it; a
  // first "--" is stepped over, once.
  help_or_separator_first,
};

// The exact words "--help" and "--version" where `rule` looks for them are
// answered as in ProgramOptions. Otherwise returns the index of
// the first operand: 2 after a leading "--" that `rule` steps over, else 1.
int leading_operand(int argc, char* const* argv, LeadingArgument rule, const ProgramTexts& texts);

}  // namespace quarnkit
