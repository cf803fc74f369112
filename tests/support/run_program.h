// SPDX-License-Identifier: ISC
// Runs a built program as a child process and captures what it did as exact
// bytes: standard output, standard error, any extra descriptors, and how it
// ended. Every program test goes through this one helper.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnkit::testing {

struct ProgramRun {
  std::string path;                // executable to run
  std::vector<std::string> argv;   // argv[0] included; empty means argc == 0
  std::string stdin_data;          // written to standard input, then closed
  bool stdin_closed = false;       // start with descriptor 0 closed instead
  bool stdout_closed = false;      // start with descriptor 1 closed
  bool stderr_closed = false;      // start with descriptor 2 closed (err stays empty)
  std::vector<int> capture_fds;    // further descriptors whose writes are captured
  std::vector<std::pair<int, int>> pass_fds;  // {child fd, parent fd} handed over
  // Descriptors (1 among them) that get the writing end of a pipe whose
  // reader is gone: every write there fails with EPIPE, or raises SIGPIPE.
  std::vector<int> broken_pipe_fds;
  std::optional<std::vector<std::string>> env;  // default: empty but for sanitizer settings
  std::string cwd;                 // default: the test's working directory
  int umask = -1;                  // file-creation mask; -1: the test's own
  int timeout_ms = 60000;          // killed with SIGKILL after this
};

struct RunOutcome {
  std::string out;
  std::string err;
  std::map<int, std::string> captured;  // bytes of each capture_fds entry
  int exit_status = -1;                 // -1 when ended by a signal
  int term_signal = 0;                  // the signal that ended it, or 0
  bool timed_out = false;
};

RunOutcome run_program(const ProgramRun& run);

// The environment for a program that changes its root: the sanitizers'
// settings as usual, but without the leak check of a sanitized build, which
// reads /proc at exit, out of reach once the root has changed.
std::vector<std::string> environment_for_confined_program();

// Path of a program built by this tree: <build>/bin/<name>.
std::string program_path(const std::string& name);

// Path of a helper program that the tests run: <build>/test-bin/<name>.
std::string test_program_path(const std::string& name);

// A run of the built program `name` as its users start it: argv[0] is the
// name, `args` follow.
ProgramRun program_run(const std::string& name, const std::vector<std::string>& args = {});

// The parts one after the other, as a command line is put together.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts);

// Reads a whole file of the test data tree (tests/<relative>).
std::string test_data(const std::string& relative);

}  // namespace quarnkit::testing
