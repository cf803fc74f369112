// SPDX-License-Identifier: ISC
#include "standalone/mboxguard/attempts.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mboxguard {
namespace {

constexpr int kTerminationSignals[] = {SIGHUP, SIGTERM, SIGINT};

// Set once, never cleared.
volatile sig_atomic_t signal_noted = 0;

void note_signal(int) { signal_noted = 1; }

void set_termination_handlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // No SA_RESTART: a call that could wait (none should) returns with EINTR,
  // the attempt fails, and the loop sees the noted signal.
  sigemptyset(&action.sa_mask);
  for (int signal_number : kTerminationSignals) sigaction(signal_number, &action, nullptr);
}

}  // namespace

int attempts_from_time(const char* text) {
  errno = 0;
  long seconds = std::strtol(text, nullptr, 10);
  // A time beyond an int would wrap around to a short or negative one.
  if (seconds < 0 || seconds > INT_MAX) return -1;
  return static_cast<int>(seconds) / static_cast<int>(kPauseMilliseconds / 1000) + 1;
}

bool restore_default_signals() {
  set_termination_handlers(SIG_DFL);
  return signal_noted != 0;
}

int take_mail_lock(const char* mailbox, int attempts, bool read_only_fallback, Pause pause, HeldLock* held,
                   const char* local_dir) {
  MailLockOwner lock;
  for (int attempt = 0; attempt < attempts;) {
    lock.reset();  // the last attempt's locks go before new ones are sought
    lock.reset(mail_lock_new(mailbox, local_dir));
    if (lock == nullptr) {
      std::perror("malloc");
      return 1;
    }
    lock->read_only_enough = read_only_fallback;
    set_termination_handlers(note_signal);
    if (mail_lock_local(lock.get()) == 0) {
      int fd = mail_lock_dot(lock.get(), false);
      if (fd < 0 && read_only_fallback) fd = mail_lock_dot(lock.get(), true);
      if (fd >= 0) {
        *held = {lock.release(), fd};
        return 0;
      }
    } else if (lock->mailbox_refused) {
      // Another user's mailbox, say: no later attempt may open it either,
      // and waiting would only keep its local lock from its owner.
      int refused = errno;
      std::fprintf(stderr, "%s: %s cannot be opened for %s: %s\n", program_invocation_name, mailbox,
                   read_only_fallback ? "reading" : "writing", std::strerror(refused));
      return kTempFailStatus;
    } else if (errno == ENOENT) {
      // The mailbox's directory is missing: waiting will not bring it.
      return kTempFailStatus;
    } else if (errno == ENOTRECOVERABLE) {
      // Nor will it remove a stale lock file that is not ours to remove.
      std::fprintf(stderr, "%s: stale lock file %s cannot be removed\n", program_invocation_name,
                   lock->stale_path.held() ? lock->stale_path.get() : "");
      return kTempFailStatus;
    }
    if (restore_default_signals()) break;
    // Termination signals end the process during this pause without a
    // release; the files left hold a dead owner's identity and are cleared
    // as stale by the next locker.
    pause.wait(pause.milliseconds);
    ++attempt;
  }
  return kTempFailStatus;
}

}  // namespace mboxguard
