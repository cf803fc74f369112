// SPDX-License-Identifier: ISC
// The contexts and the processes in them: a process is in the context it
// was started or migrated into, or else in its parent's at its birth. The
// parent's context is recorded for the children whenever the parent leaves
// it (migration, exit), so it never has to be guessed afterwards.
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {
namespace {

// Upper bound of a parent chain walked through /proc.
constexpr int kMaxChainDepth = 4096;

}  // namespace

Context& Supervisor::ensure_context(std::uint32_t xid) {
  auto [it, created] = contexts_.try_emplace(xid);
  if (created) it->second.decl.xid = xid;
  return it->second;
}

const Context* Supervisor::live_context(std::uint32_t xid) const {
  auto it = contexts_.find(xid);
  if (it == contexts_.end() || it->second.ended) return nullptr;
  return &it->second;
}

// Records the context of a process, holding a pidfd so its exit is seen
// and its pid never confused with a later process of the same number.
bool Supervisor::add_process(pid_t pid, std::uint32_t xid) {
  auto it = processes_.find(pid);
  if (it != processes_.end()) {
    it->second.xid = xid;
  } else {
    int pidfd = pidfd_open(pid);
    if (pidfd < 0) return false;
    std::optional<StatInfo> stat = read_stat(pid);
    processes_[pid] = Process{pidfd, xid, stat ? stat->start_time : UINT64_MAX, ++known_};
    watched_stale_ = true;
  }
  ensure_context(xid).had_process = true;
  return true;
}

// One poll over the mount table and every pidfd: afterwards each recorded
// pid is its process's, alive, and no other process's.
void Supervisor::process_exits() {
  if (watched_stale_) watch_processes(extra_);
  std::size_t mounts = extra_ + 1;
  if (poll(polls_.data() + mounts, 1 + watched_.size(), 0) <= 0) return;
  check_proc(mounts);
  forget_exited(mounts + 1);
}

void Supervisor::process_exit(pid_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  std::uint32_t xid = it->second.xid;
  close(it->second.pidfd);
  processes_.erase(it);
  watched_stale_ = true;
  end_if_empty(xid);
}

void Supervisor::end_if_empty(std::uint32_t xid) {
  auto it = contexts_.find(xid);
  if (it == contexts_.end()) return;
  Context& context = it->second;
  if (context.ended || context.decl.ends != Ending::empty || !context.had_process) return;
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) return;
  end_context(xid);
}

void Supervisor::end_context(std::uint32_t xid) {
  Context& context = contexts_[xid];
  context.ended = true;
  std::vector<Waiter> still_waiting;
  for (Waiter& waiter : waiters_) {
    if (waiter.xid != xid) {
      still_waiting.push_back(std::move(waiter));
      continue;
    }
    Answer answer{context.decl.wait_result, 0, false};
    if (!send(waiter.id, answer)) answer.error = EINTR;  // the caller left meanwhile
    log(waiter.line, answer);
  }
  waiters_ = std::move(still_waiting);
}

// A waiter that was interrupted by a signal is gone from the kernel's
// queue (its call already failed with EINTR, or restarts as a new call).
void Supervisor::sweep_waiters() {
  if (waiters_.empty()) return;
  std::vector<Waiter> still_waiting;
  for (Waiter& waiter : waiters_) {
    if (valid(waiter.id)) {
      still_waiting.push_back(std::move(waiter));
    } else {
      log(waiter.line, Answer{0, EINTR, false});
    }
  }
  waiters_ = std::move(still_waiting);
}

// When ctxsim leaves for good, a waiter still queued gets ENOSYS from the
// kernel (no listener); its log line says so.
void Supervisor::finish_waiters() {
  sweep_waiters();
  for (Waiter& waiter : waiters_) log(waiter.line, Answer{0, ENOSYS, false});
  waiters_.clear();
}

// The context of a process: recorded, or inherited along its parents.
// Processes outside the simulated tree are in the host context 0.
std::optional<std::uint32_t> Supervisor::context_of(pid_t pid) const {
  for (int depth = 0; depth < kMaxChainDepth; ++depth) {
    auto it = processes_.find(pid);
    if (it != processes_.end()) return it->second.xid;
    std::optional<StatInfo> stat = read_stat(pid);
    if (!stat) return depth == 0 ? std::nullopt : std::optional<std::uint32_t>(0);
    if (stat->ppid <= 1) return 0;
    pid = stat->ppid;
  }
  return 0;
}

// Records the children of `pid` that have no context of their own yet:
// they keep `xid`, whatever happens to their parent next.
void Supervisor::adopt_children(pid_t pid, std::uint32_t xid, bool whole_tree) {
  std::vector<pid_t> pending = {pid};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    for (pid_t child : children_of(parent)) {
      if (processes_.count(child) != 0) continue;
      if (add_process(child, xid) && whole_tree) pending.push_back(child);
    }
  }
}

std::vector<pid_t> Supervisor::members(std::uint32_t xid) {
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) found.push_back(pid);
  for (pid_t pid : found) adopt_children(pid, xid, true);
  found.clear();
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) found.push_back(pid);
  return found;
}

// The oldest live process of the context, or -1 when it has none.
std::int32_t Supervisor::first_process(std::uint32_t xid) {
  pid_t first = -1;
  const Process* oldest = nullptr;
  for (pid_t pid : members(xid)) {
    const Process& process = processes_[pid];
    if (oldest == nullptr || process.start_time < oldest->start_time ||
        (process.start_time == oldest->start_time && process.sequence < oldest->sequence)) {
      first = pid;
      oldest = &process;
    }
  }
  return first;
}

void Supervisor::migrate(pid_t tgid, std::uint32_t xid) {
  Context& target = ensure_context(xid);
  if (target.ended) {
    // A context that has ended exists no more; entering it makes it anew.
    target.ended = false;
    target.had_process = false;
  }
  std::uint32_t old = context_of(tgid).value_or(0);
  // Children forked before the move stay where they were born.
  if (old != xid) adopt_children(tgid, old, false);
  add_process(tgid, xid);
  if (old != xid) end_if_empty(old);
}

void Supervisor::signal(pid_t pid, int signal) const {
  auto it = processes_.find(pid);
  if (it != processes_.end()) pidfd_send_signal(it->second.pidfd, signal);
}

// A process is about to exit: its children keep their context.
void Supervisor::note_exit(pid_t tgid) {
  std::optional<std::uint32_t> xid = context_of(tgid);
  if (xid && *xid != 0) adopt_children(tgid, *xid, false);
}

}  // namespace ctxsim
