// SPDX-License-Identifier: ISC
// unpackprobe-agent: decodes a wrapper for unpackprobe. Its one argument is
// the command text of a description (such as "gzip -dc"); it runs that text
// as a shell command line on the standard input and output it was given.
// The text comes from the administrator's descriptions file, never from the
// examined file, and goes to the shell as one argument: nothing here builds
// a command line.
#include <unistd.h>

#include <string_view>

#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe-agent: ", 255, 255};

namespace {

constexpr quarnkit::ProgramTexts kTexts{
    "unpackprobe-agent", "decodes a file for unpackprobe",
    {"Usage: ",
     " <command>\n"
     "\n"
     "Runs <command> with the shell, on this program's standard input and\n"
     "output. unpackprobe starts it to decode a wrapper format.\n"
     "\n"}};
constexpr char kShell[] = "/bin/sh";

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  quarnkit::leading_operand(argc, argv, quarnkit::LeadingArgument::help_when_sole, kTexts);
  if (argc != 2) quarnkit::end_with_usage_error({"expected exactly one command"});
  // "--" keeps a command text that begins with "-" from reading as an option.
  char* const shell_argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("--"),
                              argv[1], nullptr};
  execv(kShell, shell_argv);
  quarnkit::die_with_report(quarnkit::Label::quoted("execv", kShell));
}
