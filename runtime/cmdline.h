// SPDX-License-Identifier: ISC
// Command-line conventions of the suite: options read like getopt_long but
// never reordered (parsing stops at the first operand, a lone "-", or after
// "--"), the "Try '... --help'" line, the help footer and the version banner.
#pragma once
#ifndef QUARNKIT_USES_RUNTIME
#error "runtime/cmdline.h: for code that links quarnkit_runtime"
#endif

#include <span>
#include <string_view>

namespace quarnkit {

enum class ArgumentRule : unsigned char { none, required, optional };

struct LongOption {
  std::string_view name;
  ArgumentRule argument;
  int code;
};

inline constexpr int kOptionsDone = -1;
inline constexpr int kOptionError = '?';

// State of one pass over argv. `index` is the first unread element; once
// next_option returns kOptionsDone it is the first operand.
struct OptionScan {
  int argc;
  char* const* argv;
  int index = 1;
  int short_pos = 0;  // position inside a group of short options ("-ab")
  const char* argument = nullptr;

  OptionScan(int count, char* const* vector) : argc(count), argv(vector) {}
};

// Returns the code of the next option (the letter itself for short options),
// kOptionsDone when the operands begin, or kOptionError after writing the
// parser's complaint on standard error in getopt_long's wording.
// `short_options` uses getopt's syntax ("t:v", "::" for optional).
// A program's option loop is ProgramOptions (runtime/startup.h), which
// yields these codes and answers --help and --version on the way.
int next_option(OptionScan& scan, std::string_view short_options,
                std::span<const LongOption> long_options);

// The invocation name as it stands in argv[0]; `fallback` when argv is
// empty (argc 0), so no program ever dereferences a missing argv[0].
std::string_view invocation_name(int argc, char* const* argv, std::string_view fallback);

// The last path component, trailing slashes ignored; all slashes give "/".
std::string_view last_path_component(std::string_view path);

// "Try '<argv0> --help' for more information.\n" on standard error.
void write_try_help(std::string_view argv0);

// "Please report bugs to <address>\n" on `fd`.
void write_bug_report_line(int fd);

// The version banner on standard output:
//   "<program> -- <description>\n"
//   "This program is part of quarnkit <version>\n"
void write_version_banner(std::string_view program, std::string_view description);

}  // namespace quarnkit
