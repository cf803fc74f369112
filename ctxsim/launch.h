// SPDX-License-Identifier: ISC
// Launching: the command started under the simulated context kernel and
// served until it has exited, and the detached copies that serve or clean up
// after it.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/launch.h: for the program ctxsim alone"
#endif

#include "ctxsim/scenario.h"

namespace ctxsim {

// Exit statuses of ctxsim itself besides its fatal status (kProgram's), the
// command's own status otherwise.
inline constexpr int kCannotExecute = 126;
inline constexpr int kNotFound = 127;

// Starts `command` (a null-terminated argv, searched in PATH) in the
// scenario's start context and serves it. Returns the command's exit status,
// 128 + signal number when a signal ended it, or ctxsim's fatal status when the
// simulation could not be set up (the reason is on standard error).
int run_supervised(const Scenario& scenario, char* const* command);

// Executes `command` (searched in PATH), or reports why not and exits with
// kNotFound or kCannotExecute.
[[noreturn]] void exec_command(char* const* command);

// Detaches the calling process from the caller's terminal and pipes, so
// whoever waits for ctxsim's output is not held up by it.
void detach();

}  // namespace ctxsim
