// SPDX-License-Identifier: ISC
// Makes chosen system calls fail with EPERM in this process and everything it
// starts (a seccomp filter), so that failures which root never meets, such as
// a refused setuid() or an unreadable host name, can be shown.
#pragma once

#include <string_view>
#include <vector>

namespace quarnkit::testing {

// System call number for "setgid", "setuid", "setresgid" or "uname"; -1 for
// other names.
long syscall_number(std::string_view name);

// Installs the filter; false when the kernel refused it.
bool deny_syscalls(const std::vector<long>& numbers);

}  // namespace quarnkit::testing
