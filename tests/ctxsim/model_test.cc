// SPDX-License-Identifier: ISC
// The contexts' rules without a process, a seccomp filter or a clock: the
// memory backend's model over a scripted process tree, and who may do what.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ctxsim/access.h"
#include "ctxsim/memory_model.h"

namespace {

using ctxsim::Ended;
using ctxsim::Ending;
using ctxsim::MemoryModel;
using ctxsim::Op;
using ctxsim::ProcessTree;
using ctxsim::Scenario;

// A process tree as /proc would show it: each process's parent and start
// time; "followed" is what the transport holds a pidfd for. ctxsim is 5,
// the tree's reaper, unless `reaper_pid` says otherwise (0: none).
class ScriptedTree final : public ProcessTree {
 public:
  void spawn(pid_t pid, pid_t parent, std::uint64_t start_time = 100) {
    processes_[pid] = Stat{parent, start_time};
  }
  void reap(pid_t pid) {
    // Its children go to the reaper, or to init, as the kernel does.
    for (auto& [child, stat] : processes_)
      if (stat.ppid == pid) stat.ppid = reaper_pid > 0 ? reaper_pid : 1;
    processes_.erase(pid);
  }
  bool follow(pid_t pid) override {
    if (processes_.count(pid) == 0) return false;
    followed.insert(pid);
    return true;
  }
  void unfollow(pid_t pid) override { followed.erase(pid); }
  std::optional<Stat> stat(pid_t pid) override {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<pid_t> children(pid_t pid) override {
    std::vector<pid_t> found;
    for (const auto& [child, stat] : processes_)
      if (stat.ppid == pid) found.push_back(child);
    return found;
  }
  void signal(pid_t pid, int signal) override { signalled.emplace_back(pid, signal); }
  pid_t reaper() override { return reaper_pid; }

  pid_t reaper_pid = 5;
  std::set<pid_t> followed;
  std::vector<std::pair<pid_t, int>> signalled;

 private:
  std::map<pid_t, Stat> processes_;
};

Scenario with_contexts(std::vector<ctxsim::ContextSpec> contexts) {
  Scenario scenario;
  scenario.contexts = std::move(contexts);
  return scenario;
}

std::vector<std::uint32_t> ended_xids(MemoryModel& model) {
  std::vector<std::uint32_t> xids;
  for (const Ended& ended : model.take_ended()) xids.push_back(ended.xid);
  return xids;
}

TEST(CtxsimModel, EndingRules) {
  struct Case {
    const char* behaviour;
    Ending ends;
    bool exits;             // the context's only process exits
    bool waits;             // a wait is held for it
    std::int64_t clock_ms;  // time since ctxsim started, at the end
    bool ended;
  };
  const Case cases[] = {
      {"empty: ends with its last process", Ending::empty, true, false, 0, true},
      {"empty: lives while a process is in it", Ending::empty, false, true, 10000, false},
      {"never: outlives its processes", Ending::never, true, true, 10000, false},
      {"after: not before its time", Ending::after, true, false, 1999, false},
      {"after: at its time", Ending::after, false, false, 2000, true},
      {"waited: the moment a wait is held", Ending::waited, false, true, 0, true},
      {"waited: not without a wait", Ending::waited, true, false, 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScriptedTree tree;
    tree.spawn(10, 1);
    Scenario scenario = with_contexts({{42, "", c.ends, 2000, 5}});
    MemoryModel model(scenario, tree);
    model.start(10, 42);
    if (c.waits) {
      EXPECT_EQ(model.wait(42), 0);
    }
    if (c.exits) {
      tree.reap(10);
      model.process_exited(10);
    }
    model.polled(false, c.clock_ms);
    std::vector<Ended> ended = model.take_ended();
    EXPECT_EQ(!ended.empty(), c.ended);
    if (!ended.empty()) {
      EXPECT_EQ(ended.front().wait_result, 5);
    }
    EXPECT_EQ(model.exists(42), !c.ended);
    if (c.ended) {
      EXPECT_EQ(model.wait(42), ESRCH);
    }
  }
}

TEST(CtxsimModel, AContextEndingLaterSaysWhenToWakeUp) {
  ScriptedTree tree;
  Scenario scenario = with_contexts({{7, "", Ending::after, 1500, 0}, {8, "", Ending::after, 900, 0}});
  MemoryModel model(scenario, tree);
  EXPECT_EQ(model.timeout_ms(0), 900);
  EXPECT_EQ(model.timeout_ms(1000), 0);
  model.polled(false, 1000);
  EXPECT_EQ(ended_xids(model), std::vector<std::uint32_t>{8});
  EXPECT_EQ(model.timeout_ms(1000), 500);
  Scenario quiet;
  MemoryModel none(quiet, tree);
  EXPECT_EQ(none.timeout_ms(0), -1);
}

TEST(CtxsimModel, MembershipAndMigration) {
  ScriptedTree tree;
  // 10 is the command in 42; 11 its child, 12 a grandchild; 20 outside.
  tree.spawn(10, 1, 100);
  tree.spawn(11, 10, 101);
  tree.spawn(12, 11, 102);
  tree.spawn(20, 1, 50);
  Scenario scenario = with_contexts({{42, "web", Ending::empty, 0, 0}});
  MemoryModel model(scenario, tree);
  model.start(10, 42);

  // Unrecorded processes inherit along their parents; others are the host's.
  EXPECT_EQ(model.context_of(12), 42u);
  EXPECT_EQ(model.context_of(20), 0u);
  EXPECT_EQ(model.context_of(99), std::nullopt);

  // Children forked before a move stay where they were born.
  EXPECT_EQ(model.migrate(10, 7), 0);
  EXPECT_EQ(model.context_of(10), 7u);
  EXPECT_EQ(model.context_of(11), 42u);
  EXPECT_EQ(model.context_of(12), 42u);
  EXPECT_TRUE(ended_xids(model).empty());

  // The context lives while the adopted children do; a parent that exits
  // leaves its children in its context.
  model.process_exiting(11);
  tree.reap(11);
  model.process_exited(11);
  EXPECT_EQ(model.context_of(12), 42u);
  EXPECT_TRUE(model.exists(42));
  tree.reap(12);
  model.process_exited(12);
  EXPECT_EQ(ended_xids(model), std::vector<std::uint32_t>{42});

  // Entering an ended context makes it anew, without its old members.
  EXPECT_EQ(model.migrate(20, 42), 0);
  EXPECT_TRUE(model.exists(42));
  EXPECT_EQ(model.first_process(42), 20);
  std::string name;
  EXPECT_EQ(model.name(42, name), 0);
  EXPECT_EQ(name, "web");
}

TEST(CtxsimModel, FirstProcessAndSignalSelectors) {
  ScriptedTree tree;
  tree.spawn(30, 1, 200);  // the command, started later than 31 by the clock
  tree.spawn(31, 1, 150);
  tree.spawn(32, 30, 250);
  Scenario scenario = with_contexts({{42, "", Ending::never, 0, 0}});
  MemoryModel model(scenario, tree);
  model.start(30, 42);
  model.migrate(31, 42);
  EXPECT_EQ(model.first_process(42), 31);

  EXPECT_EQ(model.signal(42, 1, SIGTERM), 0);
  EXPECT_EQ(tree.signalled, (std::vector<std::pair<pid_t, int>>{{31, SIGTERM}}));
  tree.signalled.clear();
  // Selector 0 reaches every member, the children found on the way too.
  EXPECT_EQ(model.signal(42, 0, SIGKILL), 0);
  EXPECT_EQ(tree.signalled, (std::vector<std::pair<pid_t, int>>{{30, SIGKILL}, {31, SIGKILL}, {32, SIGKILL}}));
  EXPECT_EQ(model.signal(7, 0, SIGKILL), ESRCH);
}

TEST(CtxsimModel, NoOrphanIsTakenForTheHost) {
  // ctxsim (5) started the command 10 in 42; 11 is its child, 12 and 13
  // grandchildren; 20 is a process outside the tree.
  struct Case {
    const char* behaviour;
    std::uint32_t start_xid;
    bool seen;       // 12's context was asked before its parent went
    bool exit_call;  // the parent 11 exited by a call, not by a signal
    pid_t reaper;    // 0: the copy serving what the command left
    std::optional<std::uint32_t> orphan;  // 12's context afterwards
    std::optional<std::uint32_t> outside;  // 20's
  };
  const std::optional<std::uint32_t> none;
  const Case cases[] = {
      {"killed parent: an orphan never seen cannot be placed", 42, false, false, 5, none, 0u},
      {"killed parent: an orphan seen keeps its context", 42, true, false, 5, 42u, 0u},
      {"exit call: the orphan keeps its context", 42, false, true, 5, 42u, 0u},
      {"exit call in the host context: the orphan stays the host's", 0, false, true, 5, 0u, 0u},
      {"killed host parent: an orphan never seen is not the host's", 0, false, false, 5, none, 0u},
      {"no reaper of ours: a chain ending outside places nobody", 42, false, false, 0, none, none},
      {"no reaper of ours: an orphan seen keeps its context", 42, true, false, 0, 42u, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScriptedTree tree;
    tree.reaper_pid = c.reaper;
    tree.spawn(5, 1, 50);
    tree.spawn(10, 5, 100);
    tree.spawn(11, 10, 101);
    tree.spawn(12, 11, 102);
    tree.spawn(13, 12, 103);
    tree.spawn(20, 1, 60);
    Scenario scenario = with_contexts({{42, "", Ending::empty, 0, 0}});
    MemoryModel model(scenario, tree);
    model.start(10, c.start_xid);
    if (c.seen) {
      EXPECT_EQ(model.context_of(13), c.start_xid);
    }
    if (c.exit_call) model.process_exiting(11);
    tree.reap(11);
    model.process_exited(11);
    EXPECT_EQ(model.context_of(12), c.orphan);
    EXPECT_EQ(model.context_of(13), c.orphan);
    EXPECT_EQ(model.context_of(20), c.outside);
    if (c.orphan == 42u) {
      // Still a member: the context lives, and its signals reach it.
      EXPECT_EQ(model.signal(42, 0, SIGKILL), 0);
      EXPECT_EQ(tree.signalled,
                (std::vector<std::pair<pid_t, int>>{{10, SIGKILL}, {12, SIGKILL}, {13, SIGKILL}}));
    }
  }
}

TEST(CtxsimModel, WithoutProcWhatWasRecordedIsAllThereIs) {
  // A tree that shows nothing, as /proc of another pid namespace must not:
  // only recorded processes are placed.
  class Blind final : public ProcessTree {
   public:
    bool follow(pid_t) override { return true; }
    void unfollow(pid_t) override {}
    std::optional<Stat> stat(pid_t) override { return std::nullopt; }
    std::vector<pid_t> children(pid_t) override { return {}; }
    void signal(pid_t, int) override {}
    pid_t reaper() override { return 5; }
  } tree;
  Scenario scenario;
  MemoryModel model(scenario, tree);
  model.start(10, 42);
  EXPECT_EQ(model.context_of(10), 42u);
  EXPECT_EQ(model.context_of(11), std::nullopt);
}

TEST(CtxsimAccess, WhoMayDoWhat) {
  struct Case {
    Op op;
    int from_host_to_other;  // caller in 0, target 42
    int from_inside_to_own;  // caller in 42, target 42
    int from_inside_to_other;  // caller in 42, target 7
  };
  const Case cases[] = {
      {Op::kernel_version, 0, 0, 0},       {Op::kernel_config, 0, 0, 0},
      {Op::get_ctx_name, 0, 0, EPERM},     {Op::get_ctx_info, 0, 0, EPERM},
      {Op::get_task_xid, 0, 0, EPERM},     {Op::ctx_migrate, 0, 0, EPERM},
      {Op::signal_ctx, 0, 0, EPERM},       {Op::wait_exit, 0, 0, EPERM},
      {Op::set_cflags, 0, 0, EPERM},       {Op::set_mapping, 0, EPERM, EPERM},
      {Op::unset_mapping, 0, EPERM, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    EXPECT_EQ(ctxsim::reach_error(c.op, 0, 42), c.from_host_to_other);
    EXPECT_EQ(ctxsim::reach_error(c.op, 42, 42), c.from_inside_to_own);
    EXPECT_EQ(ctxsim::reach_error(c.op, 42, 7), c.from_inside_to_other);
  }
}

}  // namespace
