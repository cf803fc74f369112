// SPDX-License-Identifier: ISC
// The signals ctxsim passes on to the command instead of dying of them,
// which would leave the tree without its listener.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/signals.h: for the program ctxsim alone"
#endif

#include <signal.h>

namespace ctxsim {

inline constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

inline sigset_t forwarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kForwardedSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace ctxsim
