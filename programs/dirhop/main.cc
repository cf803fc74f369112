// SPDX-License-Identifier: ISC
// dirhop: enters a directory as if the starting directory were the root of
// the file system (so neither "..", nor an absolute path, nor a symbolic link
// leads out of it), puts the old root back, and executes the command with
// the reached directory as its working directory. The kernel resolves the
// directory confined to the starting directory; the change of root around
// it is a second wall.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "runtime/confined.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"dirhop: ", 255, 255};

namespace {

using quarnkit::die_on_error;
using quarnkit::write_str;

constexpr quarnkit::ProgramTexts kTexts{
    "dirhop", "executes commands within a safely changed cwd", {"Usage:  ", " [--] <dir> <cmd> <args>*\n\n"}};
constexpr std::string_view kNotEnough = "Not enough parameters; use '--help' for more information\n";

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  // The starting root, kept open: once the root has moved to the starting
  // directory, this descriptor is the only way back out.
  int old_root = open("/", O_RDONLY);
  die_on_error(old_root == -1, "open()");

  int first = quarnkit::leading_operand(argc, argv, quarnkit::LeadingArgument::help_or_separator_first, kTexts);
  if (argc - first < 2) {
    write_str(2, kNotEnough);
    return quarnkit::kProgram.usage_status;
  }
  const char* directory = argv[first];
  char** command = argv + first + 1;

  // Resolve the directory with the starting directory as root: the kernel
  // stops "..", absolute paths and symbolic links at it, even while a
  // directory on the way is being moved, and refuses /proc's links to
  // other roots. A kernel that cannot do so is refused at the first open.
  die_on_error(chroot(".") == -1, "chroot()");
  constexpr int kDirectory = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int start = quarnkit::open_confined(AT_FDCWD, ".", kDirectory);
  die_on_error(start == -1, "openat2()");
  int reached = quarnkit::open_confined(start, directory, kDirectory);
  die_on_error(reached == -1 || fchdir(reached) == -1, "chdir()");
  // The directory reached, opened for reading as "." is: one that may be
  // searched but not read is refused here, as the open of "." refuses it.
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  die_on_error(here == -1, "open()");

  // Back to the old root through its descriptor; the reached directory is
  // re-entered by descriptor too, so no path is resolved under the old root.
  die_on_error(fchdir(old_root) == -1, "fchdir()");
  die_on_error(chroot(".") == -1, "chroot()");
  die_on_error(fchdir(here) == -1, "fchdir()");
  die_on_error(close(here) == -1, "close()");
  die_on_error(close(reached) == -1, "close()");
  die_on_error(close(start) == -1, "close()");
  die_on_error(close(old_root) == -1, "close()");

  execv(command[0], command);
  quarnkit::die_with_report("execv()");
}
