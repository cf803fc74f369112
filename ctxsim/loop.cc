// SPDX-License-Identifier: ISC
// The supervisor's loop: one poll over the listener, the processes' pidfds,
// the forwarded signals and the contexts' timers, until the command has
// exited, or until the last process of its tree has.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "runtime/runtime.h"
#include "ctxsim/proc.h"
#include "ctxsim/signals.h"
#include "ctxsim/supervisor.h"
#include "ctxsim/launch.h"

namespace ctxsim {
namespace {

// How often pending waiters are checked for having been interrupted.
constexpr int kWaiterSweepMs = 20;

int signal_fd() {
  sigset_t set = forwarded_signals();
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Whether /proc is mounted and shows processes by the numbers ctxsim knows
// them by: a /proc of another pid namespace may lie under a removed one.
bool proc_shows_us() {
  char link[32];
  ssize_t n = readlink("/proc/self", link, sizeof link);
  char own[quarnkit::kDecimalBufferSize];
  std::size_t length = quarnkit::fmt_i64(own, getpid());
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == std::string_view(own, length);
}

}  // namespace

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Supervisor::Supervisor(const Scenario& scenario, int listener, int log_fd, std::int64_t start_ms)
    : scenario_(scenario), failures_(scenario.failures), listener_(listener), log_fd_(log_fd),
      start_ms_(start_ms) {
  for (std::uint32_t xid : {0u, 1u}) contexts_[xid].decl = ContextSpec{xid, "", Ending::never, 0, 0};
  for (const ContextSpec& decl : scenario.contexts) contexts_[decl.xid] = Context{decl, false, false};
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
    notif_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
    resp_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  }
  mounts_fd_ = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  proc_mounted_ = mounts_fd_ >= 0 && proc_shows_us();
  notif_buffer_.resize(notif_size_);
  resp_buffer_.resize(resp_size_);
}

int Supervisor::serve_command(pid_t child, bool& tree_left) {
  child_ = child;
  ensure_context(scenario_.start_xid);
  add_process(child, scenario_.start_xid);
  int child_pidfd = pidfd_open(child);
  int signals = signal_fd();
  for (;;) {
    pollfd polls[] = {{child_pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
    int status = -1;
    step(polls);
    if (polls[1].revents & POLLIN) forward_signal(signals);
    if (polls[0].revents & POLLIN) {
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      process_exits();
      tree_left = !listener_hung_up();
      if (!tree_left) finish_waiters();
      return status;
    }
  }
}

void Supervisor::serve_rest() {
  for (;;) {
    if (!step({})) {
      finish_waiters();
      return;
    }
  }
}

// The forwarded signals go on to the command: ctxsim must outlive its tree.
void Supervisor::forward_signal(int signals) {
  signalfd_siginfo info{};
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    kill(child_, static_cast<int>(info.ssi_signo));
}

void Supervisor::watch_processes(std::size_t extra) {
  extra_ = extra;
  polls_.resize(extra + 2);
  polls_[extra + 1] = {mounts_fd_, POLLPRI, 0};
  watched_.clear();
  for (const auto& [pid, process] : processes_) {
    polls_.push_back({process.pidfd, POLLIN, 0});
    watched_.push_back(pid);
  }
  watched_stale_ = false;
}

// One round: waits for the listener, the processes' exits, the timers and
// the `extra` descriptors (their revents are filled in). Returns false once
// the listener reports that no process uses the filter.
bool Supervisor::step(std::span<pollfd> extra) {
  if (watched_stale_ || extra.size() != extra_) watch_processes(extra.size());
  std::copy(extra.begin(), extra.end(), polls_.begin());
  // A listener without users stays readable for hang-up; polling it again
  // would spin.
  polls_[extra.size()] = {hung_up_ ? -1 : listener_, POLLIN, 0};
  int ready = poll(polls_.data(), polls_.size(), next_timeout());
  quarnkit::die_on_error(ready < 0 && errno != EINTR, "poll()");
  if (ready > 0) {
    std::copy(polls_.begin(), polls_.begin() + static_cast<std::ptrdiff_t>(extra.size()), extra.begin());
    short listener_events = polls_[extra.size()].revents;
    check_proc(extra.size() + 1);
    forget_exited(extra.size() + 2);
    if (listener_events & POLLIN) {
      handle_notification();
    } else if (listener_events & (POLLHUP | POLLERR)) {
      hung_up_ = true;
    }
  }
  end_expired_contexts();
  sweep_waiters();
  return !hung_up_;
}

// After a change of the mount table polled at polls_[at]: whether /proc is
// still mounted where ctxsim looks for processes.
void Supervisor::check_proc(std::size_t at) {
  if (polls_[at].revents != 0) proc_mounted_ = proc_shows_us();
}

// The processes whose pidfd polled readable, from polls_[first] on.
void Supervisor::forget_exited(std::size_t first) {
  std::vector<pid_t> gone;
  for (std::size_t i = 0; i < watched_.size(); ++i)
    if (polls_[first + i].revents != 0) gone.push_back(watched_[i]);
  for (pid_t pid : gone) process_exit(pid);
}

bool Supervisor::listener_hung_up() const {
  pollfd p{listener_, POLLIN, 0};
  return hung_up_ || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN));
}

int Supervisor::next_timeout() const {
  std::int64_t timeout = waiters_.empty() ? -1 : kWaiterSweepMs;
  std::int64_t now = now_ms();
  for (const auto& [xid, context] : contexts_) {
    if (context.ended || context.decl.ends != Ending::after) continue;
    std::int64_t left = std::max<std::int64_t>(0, start_ms_ + static_cast<std::int64_t>(context.decl.after_ms) - now);
    if (timeout < 0 || left < timeout) timeout = left;
  }
  return static_cast<int>(std::min<std::int64_t>(timeout, INT_MAX));
}

void Supervisor::end_expired_contexts() {
  std::int64_t now = now_ms();
  std::vector<std::uint32_t> expired;
  for (const auto& [xid, context] : contexts_)
    if (!context.ended && context.decl.ends == Ending::after &&
        now >= start_ms_ + static_cast<std::int64_t>(context.decl.after_ms))
      expired.push_back(xid);
  for (std::uint32_t xid : expired) end_context(xid);
}

}  // namespace ctxsim
