// SPDX-License-Identifier: ISC
// The supervisor's state and its parts: the contexts and processes it
// knows, the calls waiting for a context's end, and the listener it answers
// them on. The parts live in their own files: loop.cc (the poll loop, timers
// and forwarded signals), processes.cc (contexts and processes),
// notifications.cc (receiving, answering, logging); what each command of
// the context call does is in commands.cc.
#pragma once

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ctxsim/scenario.h"

namespace ctxsim {

struct Process {
  int pidfd = -1;
  std::uint32_t xid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
  std::uint64_t sequence = 0;    // order of becoming known, for equal ticks
};

struct Context {
  ContextSpec decl;
  bool had_process = false;  // ends=empty waits for a first process
  bool ended = false;
};

struct Waiter {
  std::uint64_t id;
  std::uint32_t xid;
  std::string line;  // the log line up to its result
};

struct Answer {
  std::int64_t value = 0;
  int error = 0;
  bool pending = false;
};

class Supervisor {
 public:
  Supervisor(const Scenario& scenario, int listener, int log_fd, std::int64_t start_ms);

  // Serves until the command (`child`) has exited; returns its wait status
  // and whether processes of the tree are left.
  int serve_command(pid_t child, bool& tree_left);
  // Serves what the command left behind, until none of it is left.
  void serve_rest();
  bool log_failed() const { return log_failed_; }

  // What the commands (commands.cc) ask of the simulated kernel.
  const Scenario& scenario() const { return scenario_; }
  const Context* live_context(std::uint32_t xid) const;
  std::optional<std::uint32_t> context_of(pid_t pid) const;
  std::vector<pid_t> members(std::uint32_t xid);
  std::int32_t first_process(std::uint32_t xid);
  void migrate(pid_t tgid, std::uint32_t xid);
  void signal(pid_t pid, int signal) const;
  // Whether the call is still the same one (the caller has not gone).
  bool valid(std::uint64_t id) const;

 private:
  const Scenario& scenario_;
  std::vector<FailRule> failures_;  // counts run down as failures fire
  int listener_;
  int log_fd_;
  std::int64_t start_ms_;
  pid_t child_ = -1;
  bool hung_up_ = false;
  bool log_failed_ = false;
  std::size_t notif_size_ = sizeof(seccomp_notif);
  std::size_t resp_size_ = sizeof(seccomp_notif_resp);
  std::map<std::uint32_t, Context> contexts_;
  std::map<pid_t, Process> processes_;  // processes whose context is recorded
  std::uint64_t known_ = 0;
  std::vector<Waiter> waiters_;
  // Kept from call to call, so that answering one allocates nothing: the
  // kernel's records, the log line, and the poll set, which holds the
  // extra descriptors of the round, the listener, the mount table, then
  // one pidfd per process of `watched_` (rebuilt when processes come or go).
  std::vector<unsigned char> notif_buffer_;
  std::vector<unsigned char> resp_buffer_;
  std::string line_;
  std::vector<pollfd> polls_;
  std::vector<pid_t> watched_;
  std::size_t extra_ = 0;  // the extra descriptors before the listener
  bool watched_stale_ = true;
  // /proc/self/mounts, which polls as changed when the mount table does:
  // whether /proc still shows ctxsim's processes is checked then, not at
  // every call.
  int mounts_fd_ = -1;
  bool proc_mounted_ = false;

  // loop.cc
  void forward_signal(int signals);
  bool step(std::span<pollfd> extra);
  void watch_processes(std::size_t extra);
  void forget_exited(std::size_t first);
  void check_proc(std::size_t at);
  bool listener_hung_up() const;
  int next_timeout() const;
  void end_expired_contexts();

  // processes.cc
  Context& ensure_context(std::uint32_t xid);
  bool add_process(pid_t pid, std::uint32_t xid);
  void process_exits();
  void process_exit(pid_t pid);
  void end_if_empty(std::uint32_t xid);
  void end_context(std::uint32_t xid);
  void sweep_waiters();
  void finish_waiters();
  void adopt_children(pid_t pid, std::uint32_t xid, bool whole_tree);
  void note_exit(pid_t tgid);

  // notifications.cc
  bool send(std::uint64_t id, const Answer& answer, bool carry_on = false);
  void log(std::string& line, const Answer& answer);
  void handle_notification();
  int injected_failure(std::uint32_t command, Op op);
  void handle_call(const seccomp_notif& notif, pid_t tid, pid_t tgid);
};

std::int64_t now_ms();

}  // namespace ctxsim
