// Running a command on the context kernel simulator and reading back what it
// printed and what it asked of the kernel.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace quarnkit::testing {


inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct SimOutcome {
  std::vector<std::string> out;  // the command's standard output, by line
  std::string err;
  std::vector<std::string> log;  // the simulator's log, the "pid" key removed
  RunOutcome run;
};

// ctxsim OPTIONS --log LOG -- COMMAND, with the log read back afterwards.
inline SimOutcome run_in_sim(const std::vector<std::string>& options, const std::vector<std::string>& command,
                             const std::string& cwd = {}) {
  ScratchDir logs;
  ProgramRun run;
  run.path = program_path("ctxsim");
  run.argv = {"ctxsim", "--log", logs / "log"};
  run.argv.insert(run.argv.end(), options.begin(), options.end());
  run.argv.push_back("--");
  run.argv.insert(run.argv.end(), command.begin(), command.end());
  run.cwd = cwd;
  run.timeout_ms = 30000;
  SimOutcome outcome;
  outcome.run = run_program(run);
  outcome.out = split_lines(outcome.run.out);
  outcome.err = outcome.run.err;
  for (std::string line : split_lines(logs.read_file("log"))) {
    // {"pid":1234,"op":... loses its first key.
    std::size_t start = line.find("\"pid\":");
    std::size_t comma = line.find(',', start);
    if (start != std::string::npos && comma != std::string::npos) line.erase(start, comma + 1 - start);
    outcome.log.push_back(line);
  }
  return outcome;
}

// The same with qc_probe and its steps as the command.
inline SimOutcome probe_in_sim(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                               const std::string& cwd = {}) {
  std::vector<std::string> command = {program_path("qc_probe")};
  command.insert(command.end(), steps.begin(), steps.end());
  return run_in_sim(options, command, cwd);
}

}  // namespace quarnkit::testing
