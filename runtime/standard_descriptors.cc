// SPDX-License-Identifier: ISC
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit {

int open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, so "/dev/null" lands on this one.
    // A path descriptor holds the number without taking data: reads and
    // writes fail as they would on the closed descriptor. No close-on-exec:
    // a command run next inherits it as its own.
    if (open("/dev/null", O_PATH) == -1) return -1;
  }
  return 0;
}

void open_standard_descriptors_or_die() {
  die_on_error(open_standard_descriptors() == -1, Label::quoted("open", "/dev/null"));
}

}  // namespace quarnkit
