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
#include <memory>
#include <span>
#include <utility>

#include "runtime/runtime.h"
#include "ctxsim/proc.h"
#include "ctxsim/signals.h"
#include "ctxsim/supervisor.h"
#include "ctxsim/launch.h"
#include "ctxsim/memory_model.h"

namespace ctxsim {
namespace {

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

Supervisor::Supervisor(const Scenario& scenario, int listener, int log_fd, std::int64_t start_ms,
                       std::unique_ptr<Contexts> contexts)
    : scenario_(scenario), contexts_(std::move(contexts)), failures_(scenario.failures), listener_(listener),
      log_fd_(log_fd), start_ms_(start_ms),
      memory_jobs_(scenario.memory_jobs_per_context.value_or(kMaxContextMemoryJobs)) {
  if (!contexts_) contexts_ = std::make_unique<MemoryModel>(scenario, *this);
  contexts_->check_calls_with([this](std::uint64_t call) {
    pid_t caller = answering_tgid_;
    return caller > 0 ? caller_stays(call, CallStep::effect, caller) : valid(call);
  });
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

Supervisor::~Supervisor() {
  for (const auto& [pid, pidfd] : pidfds_) close(pidfd);
  if (mounts_fd_ >= 0) close(mounts_fd_);
}

void Supervisor::start(pid_t child) {
  contexts_->start(child, scenario_.start_xid);
  answer_ended();
}

int Supervisor::serve_command(pid_t child, bool& tree_left) {
  child_ = child;
  // Without these two the command's end or a forwarded signal would go
  // unnoticed: ctxsim cannot serve without them.
  int child_pidfd = pidfd_open(child);
  quarnkit::die_on_error(child_pidfd < 0, "pidfd_open()");
  int signals = signal_fd();
  quarnkit::die_on_error(signals < 0, "signalfd()");
  for (;;) {
    pollfd polls[] = {{child_pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
    int status = -1;
    step(polls);
    if (polls[1].revents & POLLIN) forward_signal(signals);
    if (polls[0].revents & POLLIN) {
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      process_exits();
      answer_ended();
      tree_left = !listener_hung_up();
      if (!tree_left) {
        finish_waiters();
        contexts_->finish();
      }
      // The copy that serves what is left must not hold these.
      close(child_pidfd);
      close(signals);
      return status;
    }
  }
}

void Supervisor::serve_rest() {
  for (;;) {
    if (!step({})) {
      finish_waiters();
      contexts_->finish();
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
  for (const auto& [pid, pidfd] : pidfds_) {
    polls_.push_back({pidfd, POLLIN, 0});
    watched_.push_back(pid);
  }
  polls_.push_back({memory_jobs_.fd(), POLLIN, 0});
  watched_stale_ = false;
}

// One round: waits for the listener, the processes' exits, the backend's
// descriptors and timers, and the `extra` descriptors (their revents are
// filled in). Returns false once the listener reports that no process uses
// the filter.
bool Supervisor::step(std::span<pollfd> extra) {
  if (watched_stale_ || extra.size() != extra_) watch_processes(extra.size());
  std::copy(extra.begin(), extra.end(), polls_.begin());
  // A listener without users stays readable for hang-up; polling it again
  // would spin.
  polls_[extra.size()] = {hung_up_ ? -1 : listener_, POLLIN, 0};
  std::size_t backend = backend_polls_at();
  polls_.resize(backend);
  contexts_->poll_set(polls_);
  int ready = poll(polls_.data(), polls_.size(), next_timeout());
  quarnkit::die_on_error(ready < 0 && errno != EINTR, "poll()");
  // Taken out before a notification can rebuild the poll set.
  backend_ready_.assign(polls_.begin() + static_cast<std::ptrdiff_t>(backend), polls_.end());
  if (ready <= 0)
    for (pollfd& entry : backend_ready_) entry.revents = 0;
  if (ready > 0) {
    std::copy(polls_.begin(), polls_.begin() + static_cast<std::ptrdiff_t>(extra.size()), extra.begin());
    short listener_events = polls_[extra.size()].revents;
    short jobs_events = polls_[jobs_poll_at()].revents;
    check_proc(extra.size() + 1);
    forget_exited(extra.size() + 2);
    if (jobs_events & POLLIN) memory_jobs_finished();
    if ((listener_events & POLLIN) || !drained_.empty()) {
      handle_notification();
    } else if (listener_events & (POLLHUP | POLLERR)) {
      hung_up_ = true;
    }
  } else if (!drained_.empty()) {
    handle_notification();
  }
  expire_memory_calls();
  contexts_->polled(backend_ready_, now_ms() - start_ms_);
  answer_ended();
  answer_signalled();
  sweep_waiters();
  return !hung_up_;
}

// After a change of the mount table polled at polls_[at]: whether /proc is
// still mounted where ctxsim looks for processes.
void Supervisor::check_proc(std::size_t at) {
  if (polls_[at].revents != 0) proc_mounted_ = proc_shows_us();
}

bool Supervisor::listener_hung_up() const {
  pollfd p{listener_, POLLIN, 0};
  return hung_up_ || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN));
}

int Supervisor::next_timeout() const {
  if (!drained_.empty()) return 0;  // taken from the listener already
  int timeout = waiters_.empty() ? -1 : kWaiterSweepMs;
  for (const auto& [id, call] : in_flight_) {
    int left = static_cast<int>(std::clamp<std::int64_t>(call.deadline_ms - now_ms(), 0, INT_MAX));
    if (timeout < 0 || left < timeout) timeout = left;
  }
  int backend = contexts_->timeout_ms(now_ms() - start_ms_);
  if (backend >= 0 && (timeout < 0 || backend < timeout)) timeout = backend;
  return timeout;
}

}  // namespace ctxsim
