// SPDX-License-Identifier: ISC
// filedrop: writes its data operand into an existing file (from offset 0,
// without creating, truncating or following a final symbolic link), or to
// standard output for an empty file operand, then executes the command.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"filedrop: ", 255, 255};

namespace {

using quarnkit::die_on_error;
using quarnkit::write_str;

constexpr quarnkit::ProgramTexts kTexts{
    "filedrop", "puts data into a file within a command-chain",
    {"Usage:  ", " [--] <file> <data> <command> <args>*\n\n"}};
constexpr std::string_view kNotEnough = "Not enough parameters; use '--help' for more information\n";

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  int first = quarnkit::leading_operand(argc, argv, quarnkit::LeadingArgument::help_or_separator_first, kTexts);
  if (argc - first < 3) {
    write_str(2, kNotEnough);
    return quarnkit::kProgram.usage_status;
  }
  std::string_view file = argv[first];
  std::string_view data = argv[first + 1];
  char** command = argv + first + 2;

  int destination = 1;
  if (!file.empty()) {
    // Only an existing file, never through a final symbolic link; written
    // from its start, keeping whatever lies beyond the data.
    destination = open(argv[first], O_WRONLY | O_NOFOLLOW);
    die_on_error(destination == -1, "open()");
    die_on_error(fcntl(destination, F_SETFD, FD_CLOEXEC) == -1, "fcntl()");
  }
  die_on_error(quarnkit::write_all(destination, data) == -1, "write()");

  execv(command[0], command);
  quarnkit::die_with_report("execv()");
}
