// SPDX-License-Identifier: ISC
// The seccomp filter the command runs under.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/filter.h: for the program ctxsim alone"
#endif

namespace ctxsim {

// Installs the filter on the calling process (no new privileges first, as
// an unprivileged filter needs) and returns its user-notification listener;
// ends the process with a report when the kernel refuses. Exits are
// trapped too where the backend follows the process tree itself.
int install_filter(bool trap_exits);

}  // namespace ctxsim
