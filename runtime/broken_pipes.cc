// SPDX-License-Identifier: ISC
#include <signal.h>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

// Does nothing: the write that raised SIGPIPE fails with EPIPE, and the
// program reports that failure as it reports any other.
void on_broken_pipe(int) {}

}  // namespace

void catch_broken_pipes() {
  struct sigaction current{};
  if (sigaction(SIGPIPE, nullptr, &current) == -1 || current.sa_handler != SIG_DFL) return;
  // A handler, not SIG_IGN: exec sets a caught signal back to its default,
  // so a command run next gets SIGPIPE exactly as this program got it.
  struct sigaction action{};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void start_program_or_die() {
  open_standard_descriptors_or_die();
  catch_broken_pipes();
}

}  // namespace quarnkit
