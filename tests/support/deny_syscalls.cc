// SPDX-License-Identifier: ISC
#include "tests/support/deny_syscalls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace quarnkit::testing {

// A linear search over four names; the numbers are those of sys/syscall.h for the architecture
// this is built for.
long syscall_number(std::string_view name) {
  struct Entry {
    std::string_view name;
    long number;
  };
  static constexpr Entry kCalls[] = {
      {"setgid", SYS_setgid}, {"setuid", SYS_setuid}, {"setresgid", SYS_setresgid}, {"uname", SYS_uname}};
  for (const Entry& entry : kCalls)
    if (entry.name == name) return entry.number;
  return -1;
}

// The filter allows every call from an architecture other than x86-64. For x86-64 it compares the
// call number with each listed number in turn: a match returns EPERM, and a mismatch jumps over
// that return. An empty list allows everything.
bool deny_syscalls(const std::vector<long>& numbers) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // no_new_privs must be set first for a process without privileges to install a filter. The
  // filter is inherited across fork and execve.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace quarnkit::testing
