// Runs a command under the simulated context kernel and answers its context
// system calls until the command has exited.
#pragma once

#include "tools/ctxsim/scenario.h"

namespace ctxsim {

// Exit statuses of ctxsim itself (the command's own status otherwise).
inline constexpr int kOwnError = 125;
inline constexpr int kCannotExecute = 126;
inline constexpr int kNotFound = 127;

// Starts `command` (a null-terminated argv, searched in PATH) in the
// scenario's start context and serves it. Returns the command's exit status,
// 128 + signal number when a signal ended it, or kOwnError when the
// simulation could not be set up (the reason is on standard error).
int run_supervised(const Scenario& scenario, char* const* command);

}  // namespace ctxsim
