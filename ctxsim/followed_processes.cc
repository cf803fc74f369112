// SPDX-License-Identifier: ISC
// The processes the supervisor follows for the memory backend: a pidfd
// each, polled for their exits, and what /proc says of them. A /proc of
// another pid namespace (ctxsim started in a new one without mounting its
// own) would name other processes by the same numbers, so nothing is read
// from it.
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "cgroupkit/process.h"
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
  quarnkit::OwnedFd pidfd(cgroupkit::pidfd_open(pid));
  if (!pidfd.valid()) return false;
  epoll_event exit{};
  exit.events = EPOLLIN;
  exit.data.u64 = static_cast<std::uint64_t>(pid);
  if (epoll_ctl(exits_.get(), EPOLL_CTL_ADD, pidfd.get(), &exit) != 0) return false;
  pidfds_.emplace(pid, std::move(pidfd));
  return true;
}

void Supervisor::unfollow(pid_t pid) {
  auto it = pidfds_.find(pid);
  if (it == pidfds_.end()) return;
  epoll_ctl(exits_.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);  // ENOENT once taken out
  pidfds_.erase(it);
}

std::optional<ProcessTree::Stat> Supervisor::stat(pid_t pid) {
  if (!proc_mounted_) return std::nullopt;
  cgroupkit::ProcessStat info;
  if (cgroupkit::read_stat(pid, info) < 0) return std::nullopt;
  return Stat{info.ppid, info.start_time};
}

std::vector<pid_t> Supervisor::children(pid_t pid) {
  std::vector<pid_t> children;
  if (proc_mounted_) cgroupkit::children_of(pid, children);
  return children;
}

void Supervisor::signal(pid_t pid, int signal) {
  auto it = pidfds_.find(pid);
  if (it != pidfds_.end()) cgroupkit::pidfd_send_signal(it->second.get(), signal);
}

// ctxsim is the tree's child subreaper from before the command starts; the
// copy that serves what the command left is not (a fork does not inherit
// it), and no ancestor of the tree either.
pid_t Supervisor::reaper() {
  int set = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &set) == 0 && set != 0 ? getpid() : 0;
}

// The exits, without waiting: afterwards each followed
// pid is its process's, alive, and no other process's. The processes that
// have exited are forgotten in the order of their pids.
void Supervisor::process_exits() {
  gone_.clear();
  std::array<epoll_event, 64> ready;
  for (;;) {
    int count = epoll_wait(exits_.get(), ready.data(), static_cast<int>(ready.size()), 0);
    for (int i = 0; i < count; ++i) {
      pid_t pid = static_cast<pid_t>(ready[static_cast<std::size_t>(i)].data.u64);
      gone_.push_back(pid);
      // An exited pidfd stays ready: out of the set, it cannot come back
      // in the next batch.
      auto it = pidfds_.find(pid);
      if (it != pidfds_.end()) epoll_ctl(exits_.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
    }
    if (count < static_cast<int>(ready.size())) break;
  }
  std::sort(gone_.begin(), gone_.end());
  gone_.erase(std::unique(gone_.begin(), gone_.end()), gone_.end());
  for (pid_t pid : gone_) {
    contexts_->process_exited(pid);
    unfollow(pid);
  }
}

// After SIGCHLD: the orphans that ended are reaped once their exits are
// taken (a pid is free for another process only once reaped).
void Supervisor::reap_orphans() {
  signalfd_siginfo info{};
  while (read(children_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  process_exits();
  reap_adopted(child_);
}

}  // namespace ctxsim
