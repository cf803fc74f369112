// SPDX-License-Identifier: ISC
// The processes the supervisor follows for the memory backend: a pidfd
// each, polled for their exits, and what /proc says of them. A /proc of
// another pid namespace (ctxsim started in a new one without mounting its
// own) would name other processes by the same numbers, so nothing is read
// from it.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {
namespace {

// Reaps the orphans of the tree that ctxsim, their reaper, has adopted and
// that have ended. The command is the loop's to reap, with its status: an
// ended command stops the sweep until then (its zombie comes first).
void reap_adopted(pid_t command) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == command)
      return;
    if (waitpid(info.si_pid, nullptr, WNOHANG) != info.si_pid) return;
  }
}

}  // namespace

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

// ctxsim is the tree's child subreaper from before the command starts; the
// copy that serves what the command left is not (a fork does not inherit
// it), and no ancestor of the tree either.
pid_t Supervisor::reaper() {
  int set = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &set) == 0 && set != 0 ? getpid() : 0;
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
  if (contexts_->follows_exits()) reap_adopted(child_);
}

}  // namespace ctxsim
