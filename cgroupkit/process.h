// SPDX-License-Identifier: ISC
// What is read of a process from /proc (its parent and start time, the
// process a thread belongs to, its children), pidfds, small files read
// whole, and the monotonic clock that deadlines count on. Failures travel
// as -1 with errno.
#pragma once
#ifndef QUARNKIT_USES_CGROUP
#error "cgroupkit/process.h: for code that links quarnkit_cgroup"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cgroupkit {

// The kernel's highest signal number (_NSIG - 1); 0 checks without sending.
inline constexpr int kLastSignal = 64;

// Milliseconds of CLOCK_MONOTONIC.
std::int64_t now_ms();

// The whole file from its start, whatever was read through the descriptor
// before (pread keeps a cgroup.events descriptor usable for poll()). EFBIG
// once it holds more than `limit` bytes (then `out` holds what was read).
inline constexpr std::size_t kMaxFileSize = std::size_t{32} << 20;
int read_whole(int fd, std::string& out, std::size_t limit = kMaxFileSize);
int read_file(const char* path, std::string& out, std::size_t limit = kMaxFileSize);

struct ProcessStat {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot (field 22)
};

// /proc/PID/stat. ESRCH when the process is gone or has no /proc entry.
int read_stat(pid_t pid, ProcessStat& stat);
// The process's start time, or 0 when it is gone: a later process with its
// pid is not taken for it.
std::uint64_t start_time_of(pid_t pid);

// The process (thread group) a thread id belongs to, or -1 with errno.
pid_t tgid_of(pid_t tid);

// The children of every thread of a process, appended.
int children_of(pid_t tgid, std::vector<pid_t>& children);

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

}  // namespace cgroupkit
