// SPDX-License-Identifier: ISC
// The processes the supervisor follows for the memory backend: a pidfd
// each, polled for their exits, and what /proc says of them. A /proc of
// another pid namespace (ctxsim started in a new one without mounting its
// own) would name other processes by the same numbers, so nothing is read
// from it.
#include <unistd.h>

#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {

bool Supervisor::follow(pid_t pid) {
  if (pidfds_.count(pid) != 0) return true;
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) return false;
  pidfds_[pid] = pidfd;
  watched_stale_ = true;
  return true;
}

void Supervisor::unfollow(pid_t pid) {
  auto it = pidfds_.find(pid);
  if (it == pidfds_.end()) return;
  close(it->second);
  pidfds_.erase(it);
  watched_stale_ = true;
}

std::optional<ProcessTree::Stat> Supervisor::stat(pid_t pid) {
  if (!proc_mounted_) return std::nullopt;
  std::optional<StatInfo> info = read_stat(pid);
  if (!info) return std::nullopt;
  return Stat{info->ppid, info->start_time};
}

std::vector<pid_t> Supervisor::children(pid_t pid) {
  if (!proc_mounted_) return {};
  return children_of(pid);
}

void Supervisor::signal(pid_t pid, int signal) {
  auto it = pidfds_.find(pid);
  if (it != pidfds_.end()) pidfd_send_signal(it->second, signal);
}

// One poll over the mount table and every pidfd: afterwards each followed
// pid is its process's, alive, and no other process's.
void Supervisor::process_exits() {
  if (watched_stale_) watch_processes(extra_);
  std::size_t mounts = extra_ + 1;
  if (poll(polls_.data() + mounts, 1 + watched_.size(), 0) <= 0) return;
  check_proc(mounts);
  forget_exited(mounts + 1);
}

// The processes whose pidfd polled readable, from polls_[first] on.
void Supervisor::forget_exited(std::size_t first) {
  std::vector<pid_t> gone;
  for (std::size_t i = 0; i < watched_.size(); ++i)
    if (polls_[first + i].revents != 0) gone.push_back(watched_[i]);
  for (pid_t pid : gone) {
    contexts_->process_exited(pid);
    unfollow(pid);
  }
}

}  // namespace ctxsim
