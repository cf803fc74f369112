// SPDX-License-Identifier: ISC
#include "ctxsim/memory_model.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace ctxsim {
namespace {

// Upper bound of a parent chain walked through /proc.
constexpr int kMaxChainDepth = 4096;

}  // namespace

MemoryModel::MemoryModel(const Scenario& scenario, ProcessTree& tree) : tree_(tree) {
  for (std::uint32_t xid : {0u, 1u}) contexts_[xid].decl = ContextSpec{xid, "", Ending::never, 0, 0};
  for (const ContextSpec& decl : scenario.contexts) contexts_[decl.xid] = Context{decl, false, false};
}

MemoryModel::Context& MemoryModel::ensure_context(std::uint32_t xid) {
  auto [it, created] = contexts_.try_emplace(xid);
  if (created) it->second.decl.xid = xid;
  return it->second;
}

const MemoryModel::Context* MemoryModel::live(std::uint32_t xid) const {
  auto it = contexts_.find(xid);
  if (it == contexts_.end() || it->second.ended) return nullptr;
  return &it->second;
}

bool MemoryModel::exists(std::uint32_t xid) { return live(xid) != nullptr; }

int MemoryModel::name(std::uint32_t xid, std::string& name) {
  const Context* context = live(xid);
  if (context == nullptr) return ESRCH;
  // A context without a name answers as a kernel without names does, so
  // the registry confirms the guest by its reverse link instead.
  if (context->decl.name.empty() && xid > 1) return ENOSYS;
  name = context->decl.name;
  return 0;
}

// Records the context of a process; the transport follows its exit, so its
// pid is never confused with a later process of the same number.
bool MemoryModel::add_process(pid_t pid, std::uint32_t xid) {
  auto it = processes_.find(pid);
  if (it != processes_.end()) {
    it->second.xid = xid;
  } else {
    if (!tree_.follow(pid)) return false;
    std::optional<ProcessTree::Stat> stat = tree_.stat(pid);
    processes_[pid] = Process{xid, stat ? stat->start_time : UINT64_MAX, ++known_};
  }
  ensure_context(xid).had_process = true;
  return true;
}

void MemoryModel::start(pid_t command, std::uint32_t xid) {
  ensure_context(xid);
  add_process(command, xid);
}

void MemoryModel::process_exited(pid_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  std::uint32_t xid = it->second.xid;
  processes_.erase(it);
  tree_.unfollow(pid);
  end_if_empty(xid);
}

void MemoryModel::end_if_empty(std::uint32_t xid) {
  auto it = contexts_.find(xid);
  if (it == contexts_.end()) return;
  Context& context = it->second;
  if (context.ended || context.decl.ends != Ending::empty || !context.had_process) return;
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) return;
  end_context(xid);
}

void MemoryModel::end_context(std::uint32_t xid) {
  auto it = contexts_.find(xid);
  if (it == contexts_.end() || it->second.ended) return;
  it->second.ended = true;
  ended_.push_back(Ended{xid, it->second.decl.wait_result});
}

std::vector<Ended> MemoryModel::take_ended() {
  std::vector<Ended> ended;
  ended.swap(ended_);
  return ended;
}

int MemoryModel::wait(std::uint32_t xid) {
  const Context* context = live(xid);
  if (context == nullptr) return ESRCH;
  if (context->decl.ends == Ending::waited) end_context(xid);
  return 0;
}

// The context of a process: recorded, or inherited along its parents, and
// then recorded for each process passed: a parent killed by a signal hands
// its children to the reaper without a word, and they keep what was seen
// of them. A chain that reaches the reaper without a recorded process is a
// child whose parent died unseen, and cannot be placed; without a reaper of
// ours, such a child goes outside the tree, so no chain that ends outside
// it places anyone. Otherwise processes outside the tree are the host's.
std::optional<std::uint32_t> MemoryModel::context_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::uint64_t>> passed;  // pid, start time
  pid_t reaper = -1;  // asked once a parent has to be read
  for (int depth = 0; depth < kMaxChainDepth; ++depth) {
    auto it = processes_.find(pid);
    if (it != processes_.end()) {
      std::uint32_t xid = it->second.xid;
      for (const auto& [child, start_time] : passed) remember(child, xid, start_time);
      return xid;
    }
    std::optional<ProcessTree::Stat> stat = tree_.stat(pid);
    if (reaper < 0) reaper = tree_.reaper();
    if (!stat || (reaper > 0 && stat->ppid == reaper)) return std::nullopt;
    if (stat->ppid <= 1) return reaper > 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
    passed.emplace_back(pid, stat->start_time);
    pid = stat->ppid;
  }
  return std::nullopt;
}

// Records a process placed through its parents, if the pid still names the
// process whose start time was read on the way.
void MemoryModel::remember(pid_t pid, std::uint32_t xid, std::uint64_t start_time) {
  if (!tree_.follow(pid)) return;
  std::optional<ProcessTree::Stat> stat = tree_.stat(pid);
  if (!stat || stat->start_time != start_time) {
    tree_.unfollow(pid);
    return;
  }
  processes_[pid] = Process{xid, start_time, ++known_};
}

// Records the children of `pid` that have no context of their own yet:
// they keep `xid`, whatever happens to their parent next.
void MemoryModel::adopt_children(pid_t pid, std::uint32_t xid, bool whole_tree) {
  std::vector<pid_t> pending = {pid};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    for (pid_t child : tree_.children(parent)) {
      if (processes_.count(child) != 0) continue;
      if (add_process(child, xid) && whole_tree) pending.push_back(child);
    }
  }
}

std::vector<pid_t> MemoryModel::members(std::uint32_t xid) {
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) found.push_back(pid);
  for (pid_t pid : found) adopt_children(pid, xid, true);
  found.clear();
  for (const auto& [pid, process] : processes_)
    if (process.xid == xid) found.push_back(pid);
  return found;
}

std::int32_t MemoryModel::first_process(std::uint32_t xid) {
  pid_t first = -1;
  const Process* oldest = nullptr;
  for (pid_t pid : members(xid)) {
    const Process& process = processes_.find(pid)->second;
    if (oldest == nullptr || process.start_time < oldest->start_time ||
        (process.start_time == oldest->start_time && process.sequence < oldest->sequence)) {
      first = pid;
      oldest = &process;
    }
  }
  return first;
}

int MemoryModel::migrate(pid_t tgid, std::uint32_t xid) {
  if (!caller_present()) return ESRCH;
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
  return 0;
}

int MemoryModel::signal(std::uint32_t xid, int selector, int signal) {
  if (live(xid) == nullptr) return ESRCH;
  std::vector<pid_t> targets = members(xid);
  if (selector == 1 && !targets.empty()) targets = {first_process(xid)};
  if (!caller_present()) return ESRCH;
  for (pid_t pid : targets) tree_.signal(pid, signal);
  return 0;
}

// A process is about to exit: its children keep their context, the host's
// too, since they go to the reaper next.
void MemoryModel::process_exiting(pid_t tgid) {
  std::optional<std::uint32_t> xid = context_of(tgid);
  if (xid) adopt_children(tgid, *xid, false);
}

int MemoryModel::timeout_ms(std::int64_t now_ms) const {
  std::int64_t timeout = -1;
  for (const auto& [xid, context] : contexts_) {
    if (context.ended || context.decl.ends != Ending::after) continue;
    std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(context.decl.after_ms) - now_ms);
    if (timeout < 0 || left < timeout) timeout = left;
  }
  return static_cast<int>(std::min<std::int64_t>(timeout, INT_MAX));
}

void MemoryModel::polled(bool, std::int64_t now_ms) {
  std::vector<std::uint32_t> expired;
  for (const auto& [xid, context] : contexts_)
    if (!context.ended && context.decl.ends == Ending::after &&
        now_ms >= static_cast<std::int64_t>(context.decl.after_ms))
      expired.push_back(xid);
  for (std::uint32_t xid : expired) end_context(xid);
}

}  // namespace ctxsim
