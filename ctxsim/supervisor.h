// SPDX-License-Identifier: ISC
// The supervisor: the transport between the callers and the contexts'
// backend. It receives the trapped calls on the seccomp listener, reads and
// writes the callers' memory, answers or holds each call, follows processes
// through pidfds for the memory backend, and runs one poll loop over all of
// it. The parts live in their own files: loop.cc (the poll loop and
// forwarded signals), followed_processes.cc (pidfds, /proc, adopted
// orphans), notifications.cc (receiving, answering, logging); what each
// command does is in commands.cc, which sees the supervisor as a Kernel,
// the contexts themselves behind the Contexts interface.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/supervisor.h: for the program ctxsim alone"
#endif

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ctxsim/caller_memory.h"
#include "ctxsim/commands.h"
#include "ctxsim/contexts.h"
#include "ctxsim/memory_jobs.h"
#include "ctxsim/scenario.h"

namespace ctxsim {

// How often pending waiters are checked for having been interrupted, and
// how many at a time.
inline constexpr int kWaiterSweepMs = 20;
inline constexpr std::size_t kWaitersSweptPerRound = 16;

struct Waiter {
  std::uint64_t id;
  std::uint32_t xid;
  std::string line;  // the log line up to its result
};

// An end as seen by this ctxsim: every notification up to `last_id` was
// made before it was seen, and a wait among them answers `wait_result`.
struct EndMark {
  std::uint64_t last_id = 0;
  std::int64_t wait_result = 0;
};

// A call on its way to its answer: at once, or across rounds of the loop
// while a job reads or writes its caller's memory.
struct CallInFlight {
  std::uint64_t id = 0;
  pid_t tid = 0;
  pid_t tgid = 0;
  std::uint32_t word = 0;
  std::uint32_t xid = 0;             // the call's id argument
  std::uint64_t record_address = 0;  // its third argument
  const Command* command = nullptr;
  std::string line;
  std::array<unsigned char, kMaxRecordSize> record{};
  std::vector<std::string> paths;
  int record_error = 0;
  MemoryWrite write;
  Answer answer;  // what a write precedes
  std::optional<SignalAfter> signal_after;
  bool uses_memory = false;
  quarnkit::OwnedFd memory;  // the caller's, as the read opened it, for the answer's write
  JobOwner job_owner;  // whose share of the memory jobs its read and write count against
  std::int64_t deadline_ms = 0;
};

// How long a caller's memory may take to be read or written before its call
// is answered EFAULT.
inline constexpr int kMemoryLimitMs = 5000;

class Supervisor final : public ProcessTree, public Kernel {
 public:
  // `contexts` is made for this supervisor by make_contexts (null: the
  // memory backend over this supervisor's process tree).
  Supervisor(const Scenario& scenario, quarnkit::OwnedFd listener, quarnkit::OwnedFd log_fd,
             std::int64_t start_ms, std::unique_ptr<Contexts> contexts);
  ~Supervisor() override;

  // The command starts in the scenario's start context.
  void start(pid_t child);
  // Serves until the command (`child`) has exited; returns its wait status
  // and whether processes of the tree are left.
  int serve_command(pid_t child, bool& tree_left);
  // Serves what the command left behind, until none of it is left.
  void serve_rest();
  bool log_failed() const { return log_failed_; }

  // Kernel: what the commands (commands.cc) use.
  const Scenario& scenario() const override { return scenario_; }
  Contexts& contexts() override { return *contexts_; }
  bool proc_is_ours() const override { return proc_mounted_; }

  // ProcessTree (followed_processes.cc)
  bool follow(pid_t pid) override;
  void unfollow(pid_t pid) override;
  std::optional<Stat> stat(pid_t pid) override;
  std::vector<pid_t> children(pid_t pid) override;
  void signal(pid_t pid, int signal) override;
  pid_t reaper() override;

 private:
  const Scenario& scenario_;
  std::unique_ptr<Contexts> contexts_;
  std::vector<FailRule> failures_;  // counts run down as failures fire
  quarnkit::OwnedFd listener_;
  quarnkit::OwnedFd log_fd_;
  std::int64_t start_ms_;
  pid_t child_ = -1;
  bool hung_up_ = false;
  bool log_failed_ = false;
  std::size_t notif_size_ = sizeof(seccomp_notif);
  std::size_t resp_size_ = sizeof(seccomp_notif_resp);
  // The followed processes: a pidfd each, all in one epoll set, so that a
  // round costs the same however many are followed.
  std::map<pid_t, quarnkit::OwnedFd> pidfds_;
  quarnkit::OwnedFd exits_;
  std::vector<Waiter> waiters_;
  std::vector<Waiter> signalling_;  // held until their context has frozen
  MemoryJobs memory_jobs_;
  std::map<std::uint64_t, CallInFlight> in_flight_;  // by notification id
  CallInFlight scratch_;  // kept for calls that touch no memory
  pid_t answering_tgid_ = -1;       // the caller of the call being answered
  // Notifications taken from the listener when an end was seen, served
  // before the listener's (ended_waits.cc); the highest id received; and
  // the ends seen while such notifications are left to serve.
  std::deque<std::vector<unsigned char>> drained_;
  std::uint64_t received_max_ = 0;
  std::map<std::uint32_t, EndMark> end_marks_;
  std::size_t sweep_next_ = 0;      // the next waiter to check for having gone
  std::int64_t next_sweep_ms_ = 0;  // no check before then
  // Kept from call to call, so that answering a call whose record holds no
  // path allocates nothing: the kernel's records and the log line.
  std::vector<unsigned char> notif_buffer_;
  std::vector<unsigned char> resp_buffer_;
  std::string line_;
  std::vector<pid_t> gone_;
  // The loop's epoll set (loop.cc), and what the last round saw of the
  // command's own descriptors.
  quarnkit::OwnedFd loop_;
  quarnkit::OwnedFd children_;  // SIGCHLD, where ctxsim adopts the tree's orphans
  bool signals_ready_ = false;
  bool command_ended_ = false;
  // Tags of what woke the loop (the exits' set holds the followed
  // processes' pids).
  enum : std::uint64_t {
    kListenerTag = 1ULL << 32,
    kExitsTag,
    kJobsTag,
    kBackendTag,
    kCommandTag,
    kSignalsTag,
    kChildrenTag,
    kMountsTag,
  };
  // /proc/self/mounts, which polls as changed when the mount table does:
  // whether /proc still shows ctxsim's processes is checked then, not at
  // every call.
  quarnkit::OwnedFd mounts_fd_;
  bool proc_mounted_ = false;

  // loop.cc
  void forward_signal(int signals);
  bool step();
  void check_proc();
  void wake_in_turns(bool in_turns);
  bool listener_hung_up() const;
  int next_timeout() const;
  void process_exits();
  void reap_orphans();

  // notifications.cc
  // Whether the call is still the same one (the caller has not gone).
  bool valid(std::uint64_t id) const;
  bool send(std::uint64_t id, const Answer& answer, bool carry_on = false);
  void log(std::string& line, const Answer& answer);
  void handle_notification();
  int injected_failure(std::uint32_t command, Op op);
  bool caller_stays(std::uint64_t id, CallStep step, pid_t tgid);
  void handle_call(const seccomp_notif& notif, pid_t tid, pid_t tgid);
  void memory_jobs_finished();
  void expire_memory_calls();
  void after_read(CallInFlight& call, MemoryResult& read);
  void decide(CallInFlight& call);
  void finish_call(CallInFlight& call, const Answer& answer);
  void keep(Waiter& waiter, std::size_t& kept);
  void answer_ended();
  void answer_signalled();
  void sweep_waiters(bool all = false);
  void finish_waiters();

  // ended_waits.cc
  bool receive(std::vector<unsigned char>& buffer);
  void drain_listener();
  void mark_end(const Ended& ended);
  void catch_up();
  Answer wait_answer(std::uint64_t id, std::uint32_t xid, const Answer& answer);
};

}  // namespace ctxsim
