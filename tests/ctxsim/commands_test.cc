// SPDX-License-Identifier: ISC
// The commands without the supervisor: behaviours called through a fake
// Kernel over the memory backend and a scripted process tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ctxsim/commands.h"
#include "ctxsim/memory_model.h"

namespace {

using ctxsim::Answer;
using ctxsim::Call;
using ctxsim::Ending;
using ctxsim::MemoryModel;
using ctxsim::MemoryWrite;
using ctxsim::Op;
using ctxsim::Scenario;
using ctxsim::SignalAfter;

// The test process alone, as /proc shows it; signals are recorded, not sent.
class OneProcess final : public ctxsim::ProcessTree {
 public:
  // Only the test process's own pid can be followed; every other pid reads as a process that is
  // not there.
  bool follow(pid_t pid) override { return pid == getpid(); }
  void unfollow(pid_t) override {}
  // Any pid but the test process's gets no stat, as a pid missing from /proc would.
  std::optional<Stat> stat(pid_t pid) override {
    if (pid != getpid()) return std::nullopt;
    return Stat{1, 100};
  }
  std::vector<pid_t> children(pid_t) override { return {}; }
  // Signals are appended in the order the behaviour sends them, so a test can check both what was
  // sent and that nothing was sent yet.
  void signal(pid_t pid, int signal) override { signalled.emplace_back(pid, signal); }
  pid_t reaper() override { return 0; }

  std::vector<std::pair<pid_t, int>> signalled;
};

// Hands the behaviours the fixture's scenario and contexts; proc_ours lets a case pretend the
// /proc in sight belongs to another pid namespace.
class FakeKernel final : public ctxsim::Kernel {
 public:
  FakeKernel(const Scenario& scenario, ctxsim::Contexts& contexts) : scenario_(scenario), contexts_(contexts) {}
  const Scenario& scenario() const override { return scenario_; }
  ctxsim::Contexts& contexts() override { return contexts_; }
  bool proc_is_ours() const override { return proc_ours; }

  bool proc_ours = true;

 private:
  // Held by reference: the Fixture declares scenario and model before kernel, so both are built
  // first and outlive it.
  const Scenario& scenario_;
  ctxsim::Contexts& contexts_;
};

// Contexts 42 (the test process in it) and 7, neither ending on its own.
struct Fixture {
  // Member order matters here: scenario, tree and model are initialised before kernel. Placing the
  // test process in context 42 is what makes its own pid resolve to 42 in the cases below.
  Fixture() : model(scenario, tree), kernel(scenario, model) { model.start(getpid(), 42); }
  static Scenario make_scenario() {
    Scenario scenario;
    scenario.contexts = {{42, "", Ending::never, 0, 0}, {7, "", Ending::never, 0, 0}};
    return scenario;
  }
  Scenario scenario = make_scenario();
  OneProcess tree;
  MemoryModel model;
  FakeKernel kernel;
  std::string line;
  std::optional<SignalAfter> signal_after;
  MemoryWrite write;

  // The caller's pid and thread id are both the test's own pid. line, signal_after and write are
  // fixture members, so a test can inspect what the behaviour left in them after the call.
  Answer run(Op op, std::uint32_t caller_xid, std::uint32_t id, std::span<const unsigned char> record = {}) {
    Call call{0, getpid(), getpid(), caller_xid, id, record, {}, line, signal_after, write};
    return ctxsim::behaviour_of(op)(kernel, call);
  }
};

TEST(CtxsimCommands, GetTaskXidFromInsideAndOutside) {
  const auto me = static_cast<std::uint32_t>(getpid());
  struct Case {
    const char* behaviour;
    std::uint32_t caller_xid;
    std::uint32_t id;
    bool proc_ours;
    std::int64_t value;
    int error;
  };
  const Case cases[] = {
      {"no process named: the caller's own context", 42, 0, true, 42, 0},
      {"the host sees a guest's process", 0, me, true, 42, 0},
      {"a guest sees its own process", 42, me, true, 42, 0},
      {"another guest's process is out of reach", 7, me, true, 0, EPERM},
      {"no process of ctxsim's own /proc", 0, me, false, 0, ESRCH},
      {"no pid that large", 0, static_cast<std::uint32_t>(INT_MAX) + 1, true, 0, ESRCH},
  };
  // A fresh Fixture per case keeps proc_ours and any recorded signals from leaking into the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Fixture f;
    f.kernel.proc_ours = c.proc_ours;
    Answer answer = f.run(Op::get_task_xid, c.caller_xid, c.id);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_FALSE(answer.pending);
  }
}

TEST(CtxsimCommands, SignalCtxFromItsOwnContextWaitsForTheAnswer) {
  // The record is 8 bytes: the selector in bytes 0 to 3 and the signal in bytes 4 to 7, in host
  // byte order.
  auto record_of = [](std::int32_t selector, std::int32_t signal) {
    std::array<unsigned char, 8> record{};
    std::memcpy(record.data(), &selector, 4);
    std::memcpy(record.data() + 4, &signal, 4);
    return record;
  };
  {
    // A caller in 42 signalling 42 would hit itself, so the signal is only noted in signal_after
    // and sent after the answer.
    Fixture f;
    auto record = record_of(0, SIGTERM);
    Answer answer = f.run(Op::signal_ctx, 42, 42, record);
    EXPECT_EQ(answer.error, 0);
    ASSERT_TRUE(f.signal_after.has_value());
    EXPECT_EQ(f.signal_after->xid, 42u);
    EXPECT_EQ(f.signal_after->signal, SIGTERM);
    EXPECT_TRUE(f.tree.signalled.empty());  // not before the answer
  }
  {
    // From the host (caller_xid 0), the signal goes out at once to 42's one member, the test
    // process.
    Fixture f;
    auto record = record_of(0, SIGTERM);
    EXPECT_EQ(f.run(Op::signal_ctx, 0, 42, record).error, 0);
    EXPECT_FALSE(f.signal_after.has_value());
    EXPECT_EQ(f.tree.signalled, (std::vector<std::pair<pid_t, int>>{{getpid(), SIGTERM}}));
  }
  Fixture f;
  auto bad_signal = record_of(0, 1000);
  auto bad_selector = record_of(2, SIGTERM);
  auto fine = record_of(0, SIGTERM);
  // Signal 1000 and selector 2 both give EINVAL; context 99 is not in the scenario, so ESRCH; none
  // of the three sends anything.
  EXPECT_EQ(f.run(Op::signal_ctx, 42, 42, bad_signal).error, EINVAL);
  EXPECT_EQ(f.run(Op::signal_ctx, 42, 42, bad_selector).error, EINVAL);
  EXPECT_EQ(f.run(Op::signal_ctx, 0, 99, fine).error, ESRCH);
  EXPECT_TRUE(f.tree.signalled.empty());
}

}  // namespace
