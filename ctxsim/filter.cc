// SPDX-License-Identifier: ISC
// Context calls and exits go to the listener; everything else passes. The
// exits are let through unchanged, but while the exiting process still has
// its children they tell the supervisor which context those inherited.
#include "ctxsim/filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "runtime/runtime.h"
#include "ctxsim/scenario.h"

namespace ctxsim {
namespace {

int add_filter(sock_fprog& filter) {
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

}  // namespace

// Calls of other architectures (int 0x80 from a 32-bit program) use other
// numbers and pass untouched.
int install_filter(bool trap_exits) {
  // Without exits to follow, their two comparisons repeat the context
  // call's and never match anything else.
  const unsigned exit_nr = trap_exits ? SYS_exit : kContextSyscall;
  const unsigned exit_group_nr = trap_exits ? SYS_exit_group : kContextSyscall;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kContextSyscall, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exit_nr, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exit_group_nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  int listener = add_filter(filter);
  // The kernel takes a filter without no_new_privs only from a process
  // with CAP_SYS_ADMIN in its user namespace, and answers EACCES to any
  // other: only there is no_new_privs set, since it keeps set-user-id and
  // set-group-id programs of the command from their rights.
  if (listener < 0 && errno == EACCES) {
    quarnkit::die_on_error(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0, "prctl()");
    listener = add_filter(filter);
  }
  quarnkit::die_on_error(listener < 0, "seccomp()");
  return listener;
}

}  // namespace ctxsim
