// SPDX-License-Identifier: ISC
// Tests are data: one row per command line with what the program must print
// and how it must end, run by one helper.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace quarnkit::testing {

struct CliCase {
  const char* behaviour;           // what the row guards, shown on failure
  std::vector<std::string> argv;   // argv[0] included; empty means argc == 0
  std::string expected_out;
  std::string expected_err;
  int expected_status;
  std::string stdin_data = {};
  std::function<void()> check = {};    // after the run: what else the program must have left
  std::function<void()> fixture = {};  // before the run: the state the program starts from
  std::string cwd = {};                // default: the table's
  std::optional<std::vector<std::string>> env = {};  // default: the table's
};

// Runs each row against the named program and compares bytes and status.
void expect_cli_cases(const std::string& program, const std::vector<CliCase>& cases);

// The same, each row run as `how` says: its path, the arguments put before
// the row's argv (a wrapper's), and the working directory, environment and
// file-creation mask of rows that name none.
void expect_cli_cases(const ProgramRun& how, const std::vector<CliCase>& cases);

// The built program `name` started in `cwd`, for a table whose rows give
// the whole argv.
ProgramRun program_in(const std::string& name, const std::string& cwd);

// Replaces every "@QUARNKIT_BUG_ADDRESS@" and "@QUARNKIT_VERSION@" by this
// build's values, so expected files hold no build setting.
std::string with_build_settings(std::string text);

}  // namespace quarnkit::testing
