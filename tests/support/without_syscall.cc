// SPDX-License-Identifier: ISC
// without_syscall <number> <program> <argv0> <args...>: executes the program
// as a kernel that lacks system call <number> would run it: the call fails
// with ENOSYS. A seccomp filter, kept across execv.
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "tests/support/one_syscall_filter.h"

int main(int argc, char* argv[]) {
  if (argc < 4) return 120;
  auto number = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  quarnkit::testing::OneSyscallFilter filter =
      quarnkit::testing::one_syscall_filter(number, SECCOMP_RET_ERRNO | ENOSYS);
  sock_fprog program = filter.fprog();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return 121;
  execv(argv[2], argv + 3);
  return 122;
}
