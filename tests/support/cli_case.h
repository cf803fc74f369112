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

// What every program of the suite must show of itself: its help text for a
// given invocation name, its version banner, and what a command line of
// argv[0] alone (or no argv at all) gets.
struct StartupExpectations {
  std::string program;  // argv[0] of the rows, and the name on the banner
  // The help text for an invocation name; empty for a program that knows no
  // --help (then neither --help nor --version rows are made).
  std::function<std::string(const std::string& argv0)> help;
  std::string description;  // the banner's, after "<program> -- "
  std::string no_argument_err;  // for argv[0] alone, as `program`
  int no_argument_status;
  // The no-argument message names the invocation. Started with no argv at
  // all, such a program goes by an empty argv[0] or by its own name, as the
  // kernel hands it the one or none: the row of no argv is then left out,
  // for expect_start_without_argv to take.
  bool no_argument_err_names_invocation = false;
};

// The rows of --help (as argv[0] alone and as a path), --version, argv[0]
// alone and an empty argv, each with the expectation given.
std::vector<CliCase> startup_cases(const StartupExpectations& expected);

// A run of `program` with no argv at all, for a no-argument message that
// names the invocation: `err_for` gives it for a name, and either the
// message for "" or the one for `program` passes.
void expect_start_without_argv(const std::string& program,
                               const std::function<std::string(const std::string& argv0)>& err_for, int status);

// Replaces every "@QUARNKIT_BUG_ADDRESS@" and "@QUARNKIT_VERSION@" by this
// build's values, so expected files hold no build setting.
std::string with_build_settings(std::string text);

}  // namespace quarnkit::testing
