// SPDX-License-Identifier: ISC
// Opening a path inside a directory as if that directory were the root of
// the file system, with the kernel doing the whole walk (openat2(2), Linux
// 5.6 and later). A walk done in user space, or by the kernel under a
// changed root alone, can be led out by a directory moved away while the
// walk is below it, or by a /proc link that names another root.
#pragma once
#ifndef QUARNKIT_USES_RUNTIME
#error "runtime/confined.h: for code that links quarnkit_runtime"
#endif

#include <sys/types.h>

namespace quarnkit {

// Opens `path` below the directory `root` with open(2)'s `flags` (and `mode`
// when creating): ".." stops at `root`, absolute paths and absolute
// symbolic links start at it, and the per-process links of a proc file
// system ("magic links") are refused with ELOOP. Returns the descriptor, or
// -1 with errno set; ENOSYS when the kernel cannot resolve paths confined.
int open_confined(int root, const char* path, int flags, mode_t mode = 0);

// A kernel file system (proc, sysfs, debugfs, cgroup and their kind) mounted
// inside the directory is reached by a confined walk like any other: its
// files are the running kernel's settings, not data of the directory's
// owner, and a link to them is as easy to make as any other. Returns 0 when
// what `fd` (any descriptor, O_PATH too) names lies on no such file system,
// -1 with EPERM when it does, -1 with fstatfs(2)'s error when that cannot
// be told.
int refuse_kernel_file_system(int fd);

}  // namespace quarnkit
