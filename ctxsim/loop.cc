// SPDX-License-Identifier: ISC
// The supervisor's loop: one epoll set over the listener, the processes'
// exits, the memory jobs, the backend's descriptor and the forwarded
// signals, each added once, so that a round costs one wait however much
// is watched; it runs until the command has exited, or until the last
// process of its tree has.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "runtime/runtime.h"
#include "cgroupkit/process.h"
#include "ctxsim/signals.h"
#include "ctxsim/supervisor.h"
#include "ctxsim/memory_model.h"

namespace ctxsim {
namespace {

using cgroupkit::now_ms;

void watch(int set, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  quarnkit::die_on_error(epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0, "epoll_ctl()");
}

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

Supervisor::Supervisor(const Scenario& scenario, quarnkit::OwnedFd listener, quarnkit::OwnedFd log_fd,
                       std::int64_t start_ms,
                       std::unique_ptr<Contexts> contexts)
    : scenario_(scenario), contexts_(std::move(contexts)), failures_(scenario.failures), listener_(std::move(listener)),
      log_fd_(std::move(log_fd)), start_ms_(start_ms),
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
  mounts_fd_ = quarnkit::OwnedFd(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
  proc_mounted_ = mounts_fd_.valid() && proc_shows_us();
  exits_ = quarnkit::OwnedFd(epoll_create1(EPOLL_CLOEXEC));
  loop_ = quarnkit::OwnedFd(epoll_create1(EPOLL_CLOEXEC));
  quarnkit::die_on_error(!exits_.valid() || !loop_.valid(), "epoll_create1()");
  // The mount table polls as changed (POLLPRI) once per change: in a
  // nested set, the outer set's look would take the change away.
  if (mounts_fd_.valid()) watch(loop_.get(), mounts_fd_.get(), EPOLLPRI, kMountsTag);
  watch(loop_.get(), listener_.get(), EPOLLIN, kListenerTag);
  watch(loop_.get(), exits_.get(), EPOLLIN, kExitsTag);
  if (memory_jobs_.fd() >= 0) watch(loop_.get(), memory_jobs_.fd(), EPOLLIN, kJobsTag);
  if (contexts_->ready_fd() >= 0) watch(loop_.get(), contexts_->ready_fd(), EPOLLIN, kBackendTag);
  if (contexts_->follows_exits()) {
    // Blocked for the signalfd alone: its default action ignores it, and
    // the command starts with no signal blocked.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, nullptr);
    children_ = quarnkit::OwnedFd(signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
    quarnkit::die_on_error(!children_.valid(), "signalfd()");
    watch(loop_.get(), children_.get(), EPOLLIN, kChildrenTag);
  }
  wake_in_turns(true);
  notif_buffer_.resize(notif_size_);
  resp_buffer_.resize(resp_size_);
}

Supervisor::~Supervisor() = default;

void Supervisor::start(pid_t child) {
  contexts_->start(child, scenario_.start_xid);
  answer_ended();
}

int Supervisor::serve_command(pid_t child, bool& tree_left) {
  child_ = child;
  // Without these two the command's end or a forwarded signal would go
  // unnoticed: ctxsim cannot serve without them.
  quarnkit::OwnedFd child_pidfd(cgroupkit::pidfd_open(child));
  quarnkit::die_on_error(!child_pidfd.valid(), "pidfd_open()");
  quarnkit::OwnedFd signals(signal_fd());
  quarnkit::die_on_error(!signals.valid(), "signalfd()");
  watch(loop_.get(), child_pidfd.get(), EPOLLIN, kCommandTag);
  watch(loop_.get(), signals.get(), EPOLLIN, kSignalsTag);
  for (;;) {
    int status = -1;
    step();
    if (signals_ready_) forward_signal(signals.get());
    if (command_ended_) {
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      process_exits();
      // Orphans that ended before the command was reaped waited for it.
      if (children_.valid()) reap_orphans();
      answer_ended();
      tree_left = !listener_hung_up();
      if (!tree_left) {
        finish_waiters();
        contexts_->finish();
      }
      // The copy that serves what is left must not hold these.
      epoll_ctl(loop_.get(), EPOLL_CTL_DEL, child_pidfd.get(), nullptr);
      epoll_ctl(loop_.get(), EPOLL_CTL_DEL, signals.get(), nullptr);
      return status;
    }
  }
}

void Supervisor::serve_rest() {
  for (;;) {
    if (!step()) {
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

// One round: waits for whatever is watched and the backend's timers, and
// serves what came. Returns false once the listener reports that no
// process uses the filter.
bool Supervisor::step() {
  std::array<epoll_event, 16> events;
  int ready = epoll_wait(loop_.get(), events.data(), static_cast<int>(events.size()), next_timeout());
  quarnkit::die_on_error(ready < 0 && errno != EINTR, "epoll_wait()");
  std::uint32_t listener_events = 0;
  bool exits = false, jobs = false, backend = false, children = false;
  signals_ready_ = command_ended_ = false;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    switch (event.data.u64) {
      case kListenerTag: listener_events = event.events; break;
      case kExitsTag: exits = true; break;
      case kJobsTag: jobs = true; break;
      case kBackendTag: backend = true; break;
      case kCommandTag: command_ended_ = true; break;
      case kSignalsTag: signals_ready_ = true; break;
      case kChildrenTag: children = true; break;
      case kMountsTag: check_proc(); break;
      default: break;
    }
  }
  if (exits) process_exits();
  if (children) reap_orphans();
  if (jobs) memory_jobs_finished();
  if ((listener_events & EPOLLIN) || !drained_.empty()) {
    handle_notification();
  } else if (listener_events & (EPOLLHUP | EPOLLERR)) {
    // A listener without users stays ready for hang-up: watched on, it
    // would wake every round.
    hung_up_ = true;
    epoll_ctl(loop_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  }
  expire_memory_calls();
  contexts_->polled(backend, now_ms() - start_ms_);
  answer_ended();
  answer_signalled();
  sweep_waiters();
  return !hung_up_;
}

// Callers that take turns with ctxsim (a call, its answer, the next call)
// are best woken on the CPU already running, as is ctxsim by their next
// call; a waiter woken by a context's end is not in turn with ctxsim, and
// runs sooner where it was (Linux 6.6; older kernels refuse the flag and
// wake as usual).
void Supervisor::wake_in_turns(bool in_turns) {
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
  constexpr unsigned long SECCOMP_IOCTL_NOTIF_SET_FLAGS = _IOW('!', 4, std::uint64_t);
  constexpr std::uint64_t SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP = 1;
#endif
  ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, in_turns ? SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP : 0);
}

// After a change of the mount table: whether /proc is still mounted where
// ctxsim looks for processes.
void Supervisor::check_proc() { proc_mounted_ = proc_shows_us(); }

bool Supervisor::listener_hung_up() const {
  pollfd p{listener_.get(), POLLIN, 0};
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
