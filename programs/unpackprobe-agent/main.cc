// SPDX-License-Identifier: ISC
// unpackprobe-agent: decodes a wrapper for unpackprobe. Its one argument is
// the command text of a description (such as "gzip -dc"); it runs that text
// as a shell command line on the standard input and output it was given.
// The text comes from the administrator's descriptions file, never from the
// examined file, and goes to the shell as one argument: nothing here builds
// a command line.
#include <unistd.h>

#include <string_view>

#include "runtime/cmdline.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe-agent: ", 255};

namespace {

constexpr std::string_view kDescription = "decodes a file for unpackprobe";
constexpr char kShell[] = "/bin/sh";

[[noreturn]] void show_help(std::string_view argv0) {
  quarnkit::write_str(1, "Usage: ");
  quarnkit::write_str(1, argv0);
  quarnkit::write_str(1,
                      " <command>\n"
                      "\n"
                      "Runs <command> with the shell, on this program's standard input and\n"
                      "output. unpackprobe starts it to decode a wrapper format.\n"
                      "\n");
  quarnkit::write_bug_report_line(1);
  _exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::open_standard_descriptors_or_die();
  std::string_view argv0 = quarnkit::invocation_name(argc, argv, "unpackprobe-agent");
  if (argc == 2 && std::string_view(argv[1]) == "--help") show_help(argv0);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    quarnkit::write_version_banner("unpackprobe-agent", kDescription);
    return 0;
  }
  if (argc != 2) {
    quarnkit::report_message("expected exactly one command; try '--help' for more information");
    return quarnkit::kProgram.fatal_status;
  }
  // "--" keeps a command text that begins with "-" from reading as an option.
  char* const shell_argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("--"),
                              argv[1], nullptr};
  execv(kShell, shell_argv);
  quarnkit::die_with_report(quarnkit::Label::quoted("execv", kShell));
}
