// SPDX-License-Identifier: ISC
// The memory backend: contexts that live in ctxsim's memory, as the
// scenario declares them. A process is in the context it was started or
// migrated into, or else in its parent's at its birth; the parent's context
// is recorded for the children whenever the parent leaves it (migration,
// exit call), and for every process placed through its parents, so it never
// has to be guessed afterwards. A parent killed by a signal makes no exit
// call: its children that were never placed go to the reaper unrecorded and
// cannot be placed any more (refused, never taken for the host). A context
// ends by its rule: when its last process has gone (empty), never, at a
// time after ctxsim's start (after), or the moment a wait for it is held
// (waited).
//
// The processes themselves are the transport's (ProcessTree): the model
// holds no descriptor and reads no file, so its rules are tested with a
// table of process trees.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/memory_model.h: for code that links ctxsim_core"
#endif

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ctxsim/contexts.h"
#include "ctxsim/scenario.h"

namespace ctxsim {

class MemoryModel final : public Contexts {
 public:
  MemoryModel(const Scenario& scenario, ProcessTree& tree);

  std::optional<std::uint32_t> context_of(pid_t tgid) override;
  bool exists(std::uint32_t xid) override;
  std::int32_t first_process(std::uint32_t xid) override;
  int name(std::uint32_t xid, std::string& name) override;
  int migrate(pid_t tgid, std::uint32_t xid) override;
  int signal(std::uint32_t xid, int selector, int signal) override;
  int wait(std::uint32_t xid) override;
  // Mappings and flags are taken note of (in the log) and nothing more.
  int set_device(std::uint32_t, const DeviceRequest&) override { return 0; }
  int unset_device(std::uint32_t, const DeviceRequest&) override { return 0; }
  int set_flags(std::uint32_t, std::uint64_t, std::uint64_t) override { return 0; }
  bool gates_devices() const override { return false; }

  void start(pid_t command, std::uint32_t xid) override;
  void process_exited(pid_t pid) override;
  void process_exiting(pid_t tgid) override;
  int timeout_ms(std::int64_t now_ms) const override;
  void polled(bool ready, std::int64_t now_ms) override;
  std::vector<Ended> take_ended() override;
  void finish() override {}
  bool follows_exits() const override { return true; }

  // The processes of a context, its recorded children adopted first.
  std::vector<pid_t> members(std::uint32_t xid);

 private:
  struct Context {
    ContextSpec decl;
    bool had_process = false;  // ends=empty waits for a first process
    bool ended = false;
  };
  struct Process {
    std::uint32_t xid = 0;
    std::uint64_t start_time = 0;  // clock ticks since boot
    std::uint64_t sequence = 0;    // order of becoming known, for equal ticks
  };

  const Context* live(std::uint32_t xid) const;
  Context& ensure_context(std::uint32_t xid);
  bool add_process(pid_t pid, std::uint32_t xid);
  void remember(pid_t pid, std::uint32_t xid, std::uint64_t start_time);
  void adopt_children(pid_t pid, std::uint32_t xid, bool whole_tree);
  void end_if_empty(std::uint32_t xid);
  void end_context(std::uint32_t xid);

  ProcessTree& tree_;
  std::map<std::uint32_t, Context> contexts_;
  std::map<pid_t, Process> processes_;  // processes whose context is recorded
  std::uint64_t known_ = 0;
  std::vector<Ended> ended_;
};

}  // namespace ctxsim
