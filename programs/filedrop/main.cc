// SPDX-License-Identifier: ISC
// filedrop: writes its data operand into an existing file (from offset 0,
// without creating, truncating or following a final symbolic link), or to
// standard output for an empty file operand, then executes the command.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "runtime/cmdline.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"filedrop: ", 255};

namespace {

using quarnkit::die_on_error;
using quarnkit::write_str;

constexpr std::string_view kDescription = "puts data into a file within a command-chain";
constexpr std::string_view kUsageTail = " [--] <file> <data> <command> <args>*\n\n";
constexpr std::string_view kNotEnough = "Not enough parameters; use '--help' for more information\n";

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::open_standard_descriptors_or_die();
  int first = 1;
  if (argc > 1) {
    std::string_view head = argv[1];
    if (head == "--help") {
      write_str(1, "Usage:  ");
      write_str(1, quarnkit::invocation_name(argc, argv, "filedrop"));
      write_str(1, kUsageTail);
      quarnkit::write_bug_report_line(1);
      return 0;
    }
    if (head == "--version") {
      quarnkit::write_version_banner("filedrop", kDescription);
      return 0;
    }
    if (head == "--") first = 2;
  }
  if (argc - first < 3) {
    write_str(2, kNotEnough);
    return quarnkit::kProgram.fatal_status;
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
