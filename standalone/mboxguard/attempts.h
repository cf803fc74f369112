// SPDX-License-Identifier: ISC
// The runner's attempt loop: how many attempts "-t" allows, and the loop that
// takes the locks of one mailbox within them.
#pragma once
#ifndef QUARNKIT_USES_MBOXGUARD_LOCK
#error "standalone/mboxguard/attempts.h: for code that links mboxguard_lock"
#endif

#include "standalone/mboxguard/mail_lock.h"

namespace mboxguard {

inline constexpr int kDefaultAttempts = 60;
inline constexpr unsigned kPauseMilliseconds = 5000;
// The runner's status when it could not get the locks (or was told to stop
// while seeking them); the guarded program never ran.
inline constexpr int kTempFailStatus = 75;

// Attempts for a "-t" time in seconds: time / 5 + 1. The text is read as
// strtol reads it in base 10: text that is not a number counts as 0, trailing
// text is ignored. Returns -1 for a negative time or one that does not fit a
// 32-bit int.
int attempts_from_time(const char* text);

// The pause after a failed attempt: how long, and how to wait that long (the
// program sleeps; a test may count instead).
struct Pause {
  unsigned milliseconds;
  void (*wait)(unsigned milliseconds);
};

struct HeldLock {
  mail_lock* lock;  // the record, for the release after the program
  int mailbox_fd;   // carries the mailbox's fcntl lock; keep it open
};

// Takes the local lock, the dot-lock and the mailbox's fcntl lock within
// `attempts` attempts, pausing after each failed one. With
// `read_only_fallback` a shared read lock is accepted when the mailbox
// cannot be locked for writing. Returns 0 with *held filled in, or the exit
// status the runner ends with: kTempFailStatus (at once when the mailbox is
// missing, or after a line saying that the user may not open it as the run
// needs, or one naming a stale local lock file that this process may not
// remove), or 1 when memory ran out (after a "malloc" perror line).
//
// While an attempt runs, SIGHUP, SIGTERM and SIGINT are only noted; after a
// failed attempt they get their default action back, and a noted one ends the
// loop. After a successful attempt they stay noted-only, so the runner
// outlives them while its program runs.
int take_mail_lock(const char* mailbox, int attempts, bool read_only_fallback, Pause pause, HeldLock* held,
                   const char* local_dir = kLocalLockDir);

// Gives SIGHUP, SIGTERM and SIGINT their default action back; returns whether
// one of them was noted since the program started.
bool restore_default_signals();

}  // namespace mboxguard
