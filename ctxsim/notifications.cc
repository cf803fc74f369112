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

#include "runtime/owned_fd.h"
#include "runtime/runtime.h"
#include "ctxsim/access.h"
#include "ctxsim/caller_memory.h"
#include "ctxsim/commands.h"
#include "ctxsim/log.h"
#include "cgroupkit/process.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {

using cgroupkit::now_ms;

bool Supervisor::valid(std::uint64_t id) const {
  return ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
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
  while (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, buffer.data()) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A log that lost a line is reported once, when it happens, and makes
// ctxsim's own status 125 at the end; the simulation itself goes on.
void Supervisor::log(std::string& line, const Answer& answer) {
  append_log_result(line, answer.value, answer.error);
  if (!log_fd_.valid() || quarnkit::write_all(log_fd_.get(), line) == 0 || log_failed_) return;
  log_failed_ = true;
  quarnkit::report_failure(quarnkit::Label::quoted("write", scenario_.log_path));
}

void Supervisor::handle_notification() {
  std::vector<unsigned char>& buffer = notif_buffer_;
  if (!receive(buffer)) return;  // caller gone
  seccomp_notif notif;
  std::memcpy(&notif, buffer.data(), sizeof notif);
  // Followed pids must be their processes' before a caller is placed by
  // one (the cgroup backend follows none); the round has seen the mount
  // table already.
  if (!pidfds_.empty()) {
    process_exits();
    // Ends seen now come before this call, which was made after them.
    answer_ended();
  }
  pid_t tid = static_cast<pid_t>(notif.pid);
  if (notif.data.nr != kContextSyscall) {
    // An exit: the children of the exiting process keep its context.
    if (proc_mounted_ && contexts_->follows_exits()) {
      pid_t tgid = pidfds_.count(tid) != 0 ? tid : cgroupkit::tgid_of(tid);
      if (tgid > 0) contexts_->process_exiting(tgid);
    }
    send(notif.id, Answer{}, true);
    return;
  }
  // A followed pid is a live process's (process_exits), so a caller whose
  // thread id is one is that process's main thread; others are looked up.
  // Callers are placed through /proc only where it shows ctxsim's own pid
  // namespace: another one would name other processes by these numbers.
  // A call that reaches no context and touches no memory needs its process
  // only for the log: without one, its thread's /proc entry is not read at
  // all.
  const Command* command = find_command(static_cast<std::uint32_t>(notif.data.args[0]));
  bool needs_process = log_fd_.valid() || (command != nullptr && (reach_of(command->op) != Reach::anyone ||
                                                               touches_memory(*command)));
  pid_t tgid = !proc_mounted_ ? -1 : !needs_process || pidfds_.count(tid) != 0 ? tid : cgroupkit::tgid_of(tid);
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
  quarnkit::OwnedFd pidfd(cgroupkit::pidfd_open(tgid));
  if (!pidfd.valid()) return;
  cgroupkit::pidfd_send_signal(pidfd.get(), SIGKILL);
  pollfd ended{pidfd.get(), POLLIN, 0};
  while (poll(&ended, 1, kDyingLimitMs) < 0 && errno == EINTR) {
  }
}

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
  const Command* command = find_command(word);
  bool uses_memory = command != nullptr && touches_memory(*command);
  CallInFlight fresh;
  CallInFlight& call = uses_memory ? fresh : scratch_;
  call.id = notif.id;
  call.tid = tid;
  call.tgid = tgid;
  call.word = word;
  call.xid = static_cast<std::uint32_t>(notif.data.args[1]);
  call.record_address = notif.data.args[2];
  call.command = command;
  call.line.clear();
  append_log_head(call.line, tgid, word, call.xid);
  call.record.fill(0);
  call.paths.clear();
  call.record_error = 0;
  call.write.size = 0;
  call.signal_after.reset();
  call.uses_memory = false;
  call.job_owner.reset();
  if (!uses_memory) {
    decide(call);
    return;
  }
  // Whose share of the memory jobs the call takes: a guest's pages that
  // never come hold back its own context's calls, not everyone's. Looked up
  // from /proc, so the caller must still be there afterwards; a caller that
  // cannot be placed counts as a guest.
  call.job_owner = contexts_->context_of(tgid);
  if (!valid(notif.id)) return;  // the caller has gone
  // The record is read away from the loop (memory_jobs.h), the memory
  // opened there before the call is checked again: whatever the caller's
  // other threads do from then on, reads and writes reach the program that
  // made the call or fail.
  call.uses_memory = true;
  call.deadline_ms = now_ms() + kMemoryLimitMs;
  if (memory_jobs_.read(notif.id, call.job_owner, tid, *command, call.record_address) != 0) {
    // The caller's context (or everyone) has too many memory jobs under way
    // (stalled, most likely): this call fails now rather than waiting
    // behind them.
    finish_call(call, Answer{0, EAGAIN, false});
    return;
  }
  in_flight_.emplace(notif.id, std::move(call));
}

// The jobs that have finished: a call whose record has come goes on, one
// whose answer has been written gets it.
void Supervisor::memory_jobs_finished() {
  for (MemoryResult& result : memory_jobs_.take_finished()) {
    auto it = in_flight_.find(result.token);
    if (it == in_flight_.end()) continue;  // answered when its time ran out
    CallInFlight& call = it->second;
    if (!result.write) {
      after_read(call, result);
    } else {
      finish_call(call, result.written ? call.answer : Answer{0, EFAULT, false});
    }
  }
}

// A caller's memory that is not read or written in time (a page that its
// file server holds back) fails the call with EFAULT; the job is left to
// end whenever it does.
void Supervisor::expire_memory_calls() {
  if (in_flight_.empty()) return;
  std::int64_t now = now_ms();
  std::vector<std::uint64_t> expired;
  for (const auto& [id, call] : in_flight_)
    if (call.deadline_ms <= now) expired.push_back(id);
  for (std::uint64_t id : expired) {
    auto it = in_flight_.find(id);
    if (it != in_flight_.end()) finish_call(it->second, Answer{0, EFAULT, false});
  }
}

void Supervisor::after_read(CallInFlight& call, MemoryResult& read) {
  if (!read.memory.valid()) {
    in_flight_.erase(call.id);  // the caller had gone before its memory was opened
    return;
  }
  call.memory = std::move(read.memory);
  call.record = read.record;
  call.record_error = read.record_error;
  // A record that could not be read has no fields to log.
  if (read.record_error == 0 || !read.paths.empty()) log_record(*call.command, call.record, read.paths, call.line);
  if (!caller_stays(call.id, CallStep::record, call.tgid)) {
    // Interrupted (or killed) while its record was read: the call has no
    // effect, and is logged as a waiter interrupted later would be.
    log(call.line, Answer{0, EINTR, false});
    in_flight_.erase(call.id);
    return;
  }
  for (const PathRead& path : read.paths) call.paths.push_back(path.text);
  decide(call);
}

// The answer of a call whose record is in: from the scenario, the backend,
// or held back for a context's end or freeze.
void Supervisor::decide(CallInFlight& call) {
  Op op = call.command == nullptr ? Op::unknown : call.command->op;
  Answer answer;
  std::optional<std::uint32_t> caller_xid;
  bool placed = true;
  bool held = false;
  if (call.command != nullptr && reach_of(op) != Reach::anyone) {
    caller_xid = contexts_->context_of(call.tgid);
    // Read from /proc: the caller is who it was only while it waits.
    if (acts(op) && !caller_stays(call.id, CallStep::lookup, call.tgid)) {
      in_flight_.erase(call.id);
      return;
    }
    placed = caller_xid.has_value();
  }
  if (scenario_.no_extension) {
    answer.error = ENOSYS;
  } else if (int error = injected_failure(call.word, op); error != 0) {
    answer.error = error;
  } else if (call.record_error != 0) {
    answer.error = call.record_error;
  } else if (call.command == nullptr) {
    answer.error = ENOSYS;
  } else if (!placed) {
    answer.error = ESRCH;  // gone while we looked
  } else if (int denied = op == Op::get_task_xid ? 0 : reach_error(op, caller_xid.value_or(0), call.xid);
             denied != 0) {
    answer.error = denied;
  } else {
    answering_tgid_ = call.tgid;
    contexts_->answering(call.id);
    answer = behaviour_of(op)(*this, Call{call.record_address, call.tid, call.tgid, caller_xid.value_or(0), call.xid,
                                          call.record, call.paths, call.line, call.signal_after, call.write});
    contexts_->answering(0);
    answering_tgid_ = -1;
    if (op == Op::wait_exit) answer = wait_answer(call.id, call.xid, answer);
    // Held until the context has frozen (an injected EINPROGRESS is not).
    held = answer.error == EINPROGRESS;
  }
  if (answer.pending || held) {
    (answer.pending ? waiters_ : signalling_).push_back(Waiter{call.id, call.xid, call.line});
    in_flight_.erase(call.id);
    answer_ended();
    answer_signalled();
    return;
  }
  if (answer.error == 0 && call.write.size != 0) {
    // The answer's record goes into the caller's memory first, away from
    // the loop like the read.
    call.answer = answer;
    call.deadline_ms = now_ms() + kMemoryLimitMs;
    if (memory_jobs_.write(call.id, call.job_owner, call.memory.get(), call.write) == 0) return;
    answer = Answer{0, EAGAIN, false};
  }
  finish_call(call, answer);
}

// Answers the call, logs it, and sends what waits for its answer.
void Supervisor::finish_call(CallInFlight& call, const Answer& answer) {
  // A call whose caller has gone was never answered; one whose memory was
  // touched is logged all the same.
  bool answered = send(call.id, answer);
  if (answered || call.uses_memory) log(call.line, answer);
  // The caller is among the processes signalled, and has its answer now:
  // signalled while its call waited, it would take the call as
  // interrupted and make it again, for ever.
  std::optional<SignalAfter> signal_after = call.signal_after;
  in_flight_.erase(call.id);  // `call` may be gone from here on
  if (answered && signal_after) contexts_->signal(signal_after->xid, signal_after->selector, signal_after->signal);
  answer_ended();
}

// A call held for a context's freeze gets its signal's result.
void Supervisor::answer_signalled() {
  for (const Signalled& done : contexts_->take_signalled()) {
    auto held = std::find_if(signalling_.begin(), signalling_.end(),
                             [&](const Waiter& waiter) { return waiter.id == done.call; });
    if (held == signalling_.end()) continue;
    Answer answer{0, done.error, false};
    if (!send(held->id, answer)) answer.error = EINTR;  // the caller left meanwhile
    log(held->line, answer);
    signalling_.erase(held);
  }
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
    bool any = std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.xid == ended.xid; });
    if (!any) continue;
    wake_in_turns(false);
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
    wake_in_turns(true);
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
  for (Waiter& held : signalling_) log(held.line, Answer{0, ENOSYS, false});
  signalling_.clear();
  for (Waiter& waiter : waiters_) log(waiter.line, Answer{0, ENOSYS, false});
  waiters_.clear();
}

}  // namespace ctxsim
