// SPDX-License-Identifier: ISC
// endwatch: waits until a context has ended, optionally for a limited time,
// and tells how the wait ended: a status line on a descriptor the caller
// names, and the exit status. With --terminate, a wait that runs out of time
// ends with two kill commands sent into the context.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "context/qc.h"
#include "context/registry.h"
#include "programs/endwatch/wait_rules.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"endwatch: ", 1, 1};

namespace {

using quarnkit::endwatch::Outcome;
using quarnkit::endwatch::WaitTurn;
using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr quarnkit::ProgramTexts kTexts{
    "endwatch", "waits for a context to finish",
    {"Usage:  ", " [--timeout <timeout>] [--terminate] [--status-fd <fd>] [--] <xid>\n\n",
     quarnkit::ShownName::last_component}};
constexpr int kNoStatusFd = -1;

// The kill commands of --terminate: first the context's first process, then
// every process of it.
constexpr std::int32_t kSelectFirstProcess = 1;
constexpr std::int32_t kSelectEveryProcess = 0;

enum OptionCode : int { kTimeout = 256, kTerminate, kStatusFd };

constexpr LongOption kLongOptions[] = {
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
    {"timeout", ArgumentRule::required, kTimeout},
    {"terminate", ArgumentRule::none, kTerminate},
    {"status-fd", ArgumentRule::required, kStatusFd},
};

struct WaitSettings {
  int limit_seconds = 0;  // 0 or less: no limit
  bool terminate = false;
  int status_fd = kNoStatusFd;
};

// Does nothing: its only purpose is that SIGALRM interrupts the blocking
// wait (installed without SA_RESTART, so the wait fails with EINTR).
void on_alarm(int) {}

void arm_alarm_handler() {
  struct sigaction action{};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGALRM, &action, nullptr);
  // A SIGALRM blocked by whoever started us would never interrupt the wait,
  // and the limit would silently not apply.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

// The limit's timer: SIGALRM after `seconds`, then again every second. A
// process held up past the first one before it enters the wait (stopped,
// or starved on a busy machine) takes that signal outside the wait, and
// only a later one can still end the wait; 0 disarms the timer.
void arm_limit_timer(std::int64_t seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_interval.tv_sec = seconds > 0 ? 1 : 0;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

struct Result {
  Outcome outcome;
  std::int64_t value;
};

Result wait_for_end(std::uint32_t xid, const WaitSettings& settings) {
  bool limited = settings.limit_seconds > 0;
  std::time_t deadline = 0;
  if (limited) {
    deadline = std::time(nullptr) + settings.limit_seconds;
    arm_alarm_handler();
    arm_limit_timer(settings.limit_seconds);
  }
  for (;;) {
    int result = quarnkit::qc_wait_exit(xid);
    int error = errno;
    std::time_t now = limited ? std::time(nullptr) : 0;
    WaitTurn turn = quarnkit::endwatch::judge_wait(result, error, limited, now, deadline);
    switch (turn.kind) {
      case WaitTurn::finished:
        return {Outcome::finished, turn.value};
      case WaitTurn::failed:
        errno = error;
        quarnkit::report_failure("qc_wait_exit()");
        return {Outcome::error, turn.value};
      case WaitTurn::wait_again:
        break;
      case WaitTurn::rearm:
        arm_limit_timer(turn.value);
        break;
      case WaitTurn::limit_reached:
        if (!settings.terminate) return {Outcome::timeout, 0};
        // Their results do not matter: the context is being ended either way.
        quarnkit::qc_signal_ctx(xid, kSelectFirstProcess, SIGKILL);
        quarnkit::qc_signal_ctx(xid, kSelectEveryProcess, SIGKILL);
        return {Outcome::killed, 0};
    }
  }
}

// The status line as one write, so that the lines of several endwatches
// sharing one descriptor never mix; a failing write (a closed descriptor, a
// reader gone) changes nothing, the exit status tells the outcome all the
// same.
void write_status_line(int fd, const quarnkit::endwatch::OutcomeRow& row, std::int64_t value) {
  char digits[quarnkit::kDecimalBufferSize];
  std::string_view number;
  if (row.carries_value) number = std::string_view(digits, quarnkit::fmt_i64(digits, value));
  quarnkit::write_pieces(fd, {row.word, row.carries_value ? " " : "", number, "\n"});
}

}  // namespace

int main(int argc, char* argv[]) {
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "+", kLongOptions);
  WaitSettings settings;
  for (int code : scan) {
    switch (code) {
      case kTimeout:
        quarnkit::atoi_clamped(scan.argument, &settings.limit_seconds);
        break;
      case kTerminate:
        settings.terminate = true;
        break;
      case kStatusFd:
        quarnkit::atoi_clamped(scan.argument, &settings.status_fd);
        break;
      default:
        scan.end_with_try_help();
    }
  }
  int operands = argc - scan.index;
  if (operands < 1) quarnkit::end_with_usage_error({"no context specified"});
  if (operands > 1) quarnkit::end_with_usage_error({"can not wait for more than one context"});

  const char* selector = argv[scan.index];
  std::int32_t xid = quarnkit::qc_xidopt2xid(selector, true, nullptr);
  quarnkit::die_on_error(xid == -1, quarnkit::Label::quoted("qc_xidopt2xid", selector));

  Result result = wait_for_end(static_cast<std::uint32_t>(xid), settings);
  arm_limit_timer(0);
  const quarnkit::endwatch::OutcomeRow& row = quarnkit::endwatch::outcome_row(result.outcome);
  if (settings.status_fd != kNoStatusFd) write_status_line(settings.status_fd, row, result.value);
  return row.exit_status;
}
