// SPDX-License-Identifier: ISC
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit {

void write_str(int fd, std::string_view text) {
  // A failing message write changes nothing about what the program does next.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    if (written == 0) {
      // write(2) taking nothing of a non-empty buffer has no error of its own.
      errno = EIO;
      return -1;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace quarnkit
