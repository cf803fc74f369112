// SPDX-License-Identifier: ISC
// A seccomp filter that gives one system call of x86-64 an action of the
// test's choice and lets every other call pass.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnkit::testing {

struct OneSyscallFilter {
  std::array<sock_filter, 7> program;
  // Points into this filter: valid while it lives, unmoved.
  sock_fprog fprog() { return {static_cast<unsigned short>(program.size()), program.data()}; }
};

inline OneSyscallFilter one_syscall_filter(std::uint32_t number, std::uint32_t action) {
  return {{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }}};
}

}  // namespace quarnkit::testing
