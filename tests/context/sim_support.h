// SPDX-License-Identifier: ISC
// Running the context library's test program on the simulated kernel.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/simulator.h"

namespace quarnkit::testing {

// The simulator's launcher with qc_probe and its steps as the command.
inline SimOutcome probe_in_sim(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                               const std::string& cwd = {}) {
  std::vector<std::string> command = {test_program_path("qc_probe")};
  command.insert(command.end(), steps.begin(), steps.end());
  return run_in_sim(options, command, cwd);
}

}  // namespace quarnkit::testing
