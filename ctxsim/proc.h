// SPDX-License-Identifier: ISC
// What ctxsim reads of a process from /proc: its parent and start time, the
// process a thread belongs to, and its children.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/proc.h: for the program ctxsim alone"
#endif

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace ctxsim {

struct StatInfo {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
};

// /proc/PID/stat, or nothing when the process is gone or has no /proc.
std::optional<StatInfo> read_stat(pid_t pid);

// The process (thread group) a thread id belongs to, or -1 when it is gone.
pid_t tgid_of(pid_t tid);

// The children of every thread of a process.
std::vector<pid_t> children_of(pid_t tgid);

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

}  // namespace ctxsim
