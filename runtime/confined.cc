// SPDX-License-Identifier: ISC
#include "runtime/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarnkit {

namespace {

// The kernel answers EAGAIN when a rename or a mount anywhere on the system
// happened while the walk went through "..": it cannot then be sure that
// the walk stayed inside, and leaves the retry to the caller. A busy system
// makes that rare; a hostile renamer in a loop can make it common, and then
// the open fails with EAGAIN after this many attempts instead of spinning.
constexpr int kAttempts = 1000;

}  // namespace

int open_confined(int root, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  // openat2 refuses a mode unless the call may create a file.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    long fd = syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN || attempt == kAttempts) return -1;
  }
}

}  // namespace quarnkit
