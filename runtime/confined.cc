// SPDX-License-Identifier: ISC
#include "runtime/confined.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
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

// The file systems whose objects are the kernel's own state: writing one of
// their files, or changing its mode, changes the running system. Two of
// them have their numbers only in the kernel's sources.
constexpr long kConfigfsMagic = 0x62656570;
constexpr long kFusectlMagic = 0x65735543;
constexpr long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,        SECURITYFS_MAGIC, SELINUX_MAGIC,
    SMACK_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,         kConfigfsMagic,   EFIVARFS_MAGIC,
    PSTOREFS_MAGIC,   BINFMTFS_MAGIC,     kFusectlMagic,       RDTGROUP_SUPER_MAGIC,
};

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

int refuse_kernel_file_system(int fd) {
  struct statfs where;
  if (fstatfs(fd, &where) == -1) return -1;
  for (long magic : kKernelFileSystems) {
    if (where.f_type == magic) {
      errno = EPERM;
      return -1;
    }
  }
  return 0;
}

}  // namespace quarnkit
