// SPDX-License-Identifier: ISC
// The context simulator for tests: whether it can run on this kernel, and
// one launcher that runs a command on it and reads back its log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace quarnkit::testing {

// Whether this kernel lets a process install a seccomp filter with a
// listener, the one thing the simulator cannot do without.
bool sim_available();

// ctxsim ARGS, its own command line as given.
ProgramRun ctxsim_run(const std::vector<std::string>& args);

// ctxsim OPTIONS -- COMMAND: the command on the simulated kernel.
ProgramRun sim_run(const std::vector<std::string>& options, const std::vector<std::string>& command);

// The configuration root without its trailing slash, as a bind target.
std::string conf_root();

// The options that bind `registry` over the configuration root, so a run
// sees that registry and never the host's.
std::vector<std::string> registry_bind(const std::string& registry);

// The simulator's log, in a scratch directory of its own.
class SimLog {
 public:
  std::string path() const { return dir_ / "calls.log"; }
  // "--log PATH", for the simulator's options.
  std::vector<std::string> options() const { return {"--log", path()}; }
  // The lines logged so far; the log is removed, so the next run starts a
  // fresh one.
  std::vector<std::string> take() const;

 private:
  ScratchDir dir_;
};

// The value of a key in a log line: a number, or a string without its
// quotes; "" when the line has no such key.
std::string log_field(const std::string& line, const std::string& key);

std::vector<std::string> split_lines(const std::string& text);

struct SimOutcome {
  std::vector<std::string> out;  // the command's standard output, by line
  std::string err;
  std::vector<std::string> log;  // the simulator's log, the "pid" key removed
  RunOutcome run;
};

// ctxsim --log LOG OPTIONS -- COMMAND, with the log read back afterwards.
SimOutcome run_in_sim(const std::vector<std::string>& options, const std::vector<std::string>& command,
                      const std::string& cwd = {});

}  // namespace quarnkit::testing

// Skips the calling test, with the reason, where the simulator cannot run.
#define REQUIRE_SIM()                                                                            \
  if (!quarnkit::testing::sim_available())                                                      \
  GTEST_SKIP() << "seccomp user notification is not available on this kernel, so the context " \
                  "simulator cannot run here"
