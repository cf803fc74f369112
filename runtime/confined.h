// SPDX-License-Identifier: ISC
// Opening a path inside a directory as if that directory were the root of
// the file system, with the kernel doing the whole walk (openat2(2), Linux
// 5.6 and later). A walk done in user space, or by the kernel under a
// changed root alone, can be led out by a directory moved away while the
// walk is below it, or by a /proc link that names another root.
#pragma once

#include <sys/types.h>

namespace quarnkit {

// Opens `path` below the directory `root` with open(2)'s `flags` (and `mode`
// when creating): ".." stops at `root`, absolute paths and absolute
// symbolic links start at it, and the per-process links of a proc file
// system ("magic links") are refused with ELOOP. Returns the descriptor, or
// -1 with errno set; ENOSYS when the kernel cannot resolve paths confined.
int open_confined(int root, const char* path, int flags, mode_t mode = 0);

}  // namespace quarnkit
