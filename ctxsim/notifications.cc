// SPDX-License-Identifier: ISC
// Receiving a trapped call, answering it and logging it. Exits are let
// through after their children's context is recorded; a context call is
// answered from the scenario, or held back while it waits for a context's
// end.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "runtime/runtime.h"
#include "ctxsim/access.h"
#include "ctxsim/caller_memory.h"
#include "ctxsim/commands.h"
#include "ctxsim/log.h"
#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {

bool Supervisor::valid(std::uint64_t id) const {
  return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

bool Supervisor::send(std::uint64_t id, const Answer& answer, bool carry_on) {
  std::vector<unsigned char>& buffer = resp_buffer_;
  std::fill(buffer.begin(), buffer.end(), 0);
  seccomp_notif_resp resp{};
  resp.id = id;
  if (carry_on) {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else if (answer.error != 0) {
    resp.error = -answer.error;
  } else {
    resp.val = answer.value;
  }
  std::memcpy(buffer.data(), &resp, sizeof resp);
  while (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, buffer.data()) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A log that lost a line is reported once, when it happens, and makes
// ctxsim's own status 125 at the end; the simulation itself goes on.
void Supervisor::log(std::string& line, const Answer& answer) {
  append_log_result(line, answer.value, answer.error);
  if (log_fd_ < 0 || quarnkit::write_all(log_fd_, line) == 0 || log_failed_) return;
  log_failed_ = true;
  quarnkit::report_failure(quarnkit::Label::quoted("write", scenario_.log_path));
}

void Supervisor::handle_notification() {
  std::vector<unsigned char>& buffer = notif_buffer_;
  if (!receive(buffer)) return;  // caller gone
  seccomp_notif notif;
  std::memcpy(&notif, buffer.data(), sizeof notif);
  // Followed pids must be their processes' before a caller is placed by
  // one; without any (the cgroup backend follows none), the round's own
  // poll has seen the mount table already.
  if (!pidfds_.empty()) process_exits();
  pid_t tid = static_cast<pid_t>(notif.pid);
  if (notif.data.nr != kContextSyscall) {
    // An exit: the children of the exiting process keep its context.
    if (proc_mounted_ && contexts_->follows_exits()) {
      pid_t tgid = pidfds_.count(tid) != 0 ? tid : tgid_of(tid);
      if (tgid > 0) contexts_->process_exiting(tgid);
    }
    send(notif.id, Answer{}, true);
    return;
  }
  // A followed pid is a live process's (process_exits), so a caller whose
  // thread id is one is that process's main thread; others are looked up.
  // Callers are placed through /proc only where it shows ctxsim's own pid
  // namespace: another one would name other processes by these numbers.
  // A call that reaches no context needs its process only for the log:
  // without one, its thread's /proc entry is not read at all.
  const Command* command = find_command(static_cast<std::uint32_t>(notif.data.args[0]));
  bool needs_process = log_fd_ >= 0 || (command != nullptr && reach_of(command->op) != Reach::anyone);
  pid_t tgid = !proc_mounted_ ? -1 : !needs_process || pidfds_.count(tid) != 0 ? tid : tgid_of(tid);
  if (tgid <= 0) {
    // The caller cannot be placed: it was killed while we looked, or there
    // is no /proc of ours to read it from. A caller still waiting must get
    // an answer all the same, or it would block for ever.
    if (!valid(notif.id)) return;
    Answer answer{0, ENOSYS, false};
    line_.clear();
    append_log_head(line_, tid, static_cast<std::uint32_t>(notif.data.args[0]),
                    static_cast<std::uint32_t>(notif.data.args[1]));
    send(notif.id, answer);
    log(line_, answer);
    return;
  }
  handle_call(notif, tid, tgid);
}

namespace {

// What a test asks for with "caller-dies-at": the caller killed, and gone
// from the kernel's queue once its process has ended.
void kill_caller(pid_t tgid) {
  constexpr int kDyingLimitMs = 10000;
  int pidfd = pidfd_open(tgid);
  if (pidfd < 0) return;
  pidfd_send_signal(pidfd, SIGKILL);
  pollfd ended{pidfd, POLLIN, 0};
  while (poll(&ended, 1, kDyingLimitMs) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

// The call being answered, asked by the backend right before an effect.
class CallInProgress final : public PendingCall {
 public:
  explicit CallInProgress(std::function<bool()> check) : check_(std::move(check)) {}
  bool still_pending() override { return check_(); }

 private:
  std::function<bool()> check_;
};

}  // namespace

// Whether the caller still waits for its call after `step`, which may have
// blocked or read what the caller controls: a call whose caller has gone
// must have no effect, since its pid may be another process's by now.
bool Supervisor::caller_stays(std::uint64_t id, CallStep step, pid_t tgid) {
  if (scenario_.caller_dies_at == step) kill_caller(tgid);
  return valid(id);
}

int Supervisor::injected_failure(std::uint32_t command, Op op) {
  for (FailRule& rule : failures_) {
    bool matches = rule.op ? *rule.op == op : rule.command == command;
    if (!matches) continue;
    if (rule.count) {
      if (*rule.count == 0) continue;
      --*rule.count;
    }
    return rule.error;
  }
  return 0;
}

void Supervisor::handle_call(const seccomp_notif& notif, pid_t tid, pid_t tgid) {
  std::uint32_t word = static_cast<std::uint32_t>(notif.data.args[0]);
  std::uint32_t id = static_cast<std::uint32_t>(notif.data.args[1]);
  const Command* command = find_command(word);
  Op op = command == nullptr ? Op::unknown : command->op;
  std::string& line = line_;
  line.clear();
  append_log_head(line, tgid, word, id);
  // The caller's memory is opened before the call is checked: whatever the
  // caller's other threads do from then on, reads and writes reach the
  // program that made the call or fail.
  CallerMemory memory;
  bool uses_memory = command != nullptr && touches_memory(*command);
  if (uses_memory && memory.open(tid) != 0) return;  // the caller has gone
  if (uses_memory && !valid(notif.id)) return;
  std::array<unsigned char, kMaxRecordSize> record{};
  int record_error = command != nullptr ? read_record(*command, memory, notif.data.args[2], record, line) : 0;
  if (uses_memory && !caller_stays(notif.id, CallStep::record, tgid)) return;

  Answer answer;
  std::optional<std::uint32_t> caller_xid;
  bool placed = true;
  if (command != nullptr && reach_of(op) != Reach::anyone) {
    caller_xid = contexts_->context_of(tgid);
    // Read from /proc: the caller is who it was only while it waits.
    if (!caller_stays(notif.id, CallStep::lookup, tgid)) return;
    placed = caller_xid.has_value();
  }
  if (scenario_.no_extension) {
    answer.error = ENOSYS;
  } else if (int error = injected_failure(word, op); error != 0) {
    answer.error = error;
  } else if (record_error != 0) {
    answer.error = record_error;
  } else if (command == nullptr) {
    answer.error = ENOSYS;
  } else if (!placed) {
    answer.error = ESRCH;  // gone while we looked
  } else if (int denied = op == Op::get_task_xid ? 0 : reach_error(op, caller_xid.value_or(0), id); denied != 0) {
    answer.error = denied;
  } else {
    CallInProgress call([this, id = notif.id, tgid] { return caller_stays(id, CallStep::effect, tgid); });
    contexts_->answering(&call);
    answer = behaviour_of(op)(*this, Call{notif.data.args[2], tid, tgid, caller_xid.value_or(0), id, record,
                                          memory, line});
    contexts_->answering(nullptr);
    if (op == Op::wait_exit) answer = wait_answer(notif.id, id, answer);
  }
  if (answer.pending) {
    waiters_.push_back(Waiter{notif.id, id, line});
    answer_ended();
    return;
  }
  // A call whose caller has gone was never answered, and is not logged.
  if (send(notif.id, answer) || uses_memory) log(line, answer);
  answer_ended();
}

// Moves a waiter that stays to the front part of the queue (kept so far);
// a waiter never moves onto itself, which would empty its line.
void Supervisor::keep(Waiter& waiter, std::size_t& kept) {
  if (&waiters_[kept] != &waiter) waiters_[kept] = std::move(waiter);
  ++kept;
}

// Every waiter of a context that has ended gets the context's result.
void Supervisor::answer_ended() {
  for (const Ended& ended : contexts_->take_ended()) {
    mark_end(ended);
    std::size_t kept = 0;
    for (Waiter& waiter : waiters_) {
      if (waiter.xid != ended.xid) {
        keep(waiter, kept);
        continue;
      }
      Answer answer{ended.wait_result, 0, false};
      if (!send(waiter.id, answer)) answer.error = EINTR;  // the caller left meanwhile
      log(waiter.line, answer);
    }
    waiters_.resize(kept);
  }
}

// A waiter that was interrupted by a signal is gone from the kernel's
// queue (its call already failed with EINTR, or restarts as a new call).
// Each check walks that queue, so checking every waiter at every round
// would cost the square of the waiters: a round checks a few, in turn, at
// most every kWaiterSweepMs. Such a waiter only holds a log line meanwhile.
void Supervisor::sweep_waiters(bool all) {
  std::int64_t now = now_ms();
  if (!all && now < next_sweep_ms_) return;
  next_sweep_ms_ = now + kWaiterSweepMs;
  std::size_t checks = all ? waiters_.size() : std::min(waiters_.size(), kWaitersSweptPerRound);
  for (; checks > 0 && !waiters_.empty(); --checks) {
    if (sweep_next_ >= waiters_.size()) sweep_next_ = 0;
    Waiter& waiter = waiters_[sweep_next_];
    if (valid(waiter.id)) {
      ++sweep_next_;
      continue;
    }
    log(waiter.line, Answer{0, EINTR, false});
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(sweep_next_));
  }
}

// When ctxsim leaves for good, a waiter still queued gets ENOSYS from the
// kernel (no listener); its log line says so.
void Supervisor::finish_waiters() {
  sweep_waiters(true);
  for (Waiter& waiter : waiters_) log(waiter.line, Answer{0, ENOSYS, false});
  waiters_.clear();
}

}  // namespace ctxsim
