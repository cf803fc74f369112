// SPDX-License-Identifier: ISC
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>

#include "quarnkit/build_settings.h"

namespace quarnkit::testing {

// Each row starts from a copy of `how`, so the row's argv is appended after any wrapper arguments
// already in how.argv. The row's cwd and env replace the table's only when the row gives them. The
// fixture runs before the program and check runs after it, and SCOPED_TRACE tags every failed
// expectation with the row's behaviour text.
void expect_cli_cases(const ProgramRun& how, const std::vector<CliCase>& cases) {
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    if (c.fixture) c.fixture();
    ProgramRun run = how;
    run.argv.insert(run.argv.end(), c.argv.begin(), c.argv.end());
    run.stdin_data = c.stdin_data;
    if (!c.cwd.empty()) run.cwd = c.cwd;
    // env is optional, so a row holding an empty vector still replaces the table's environment and
    // runs the program with none at all.
    if (c.env) run.env = c.env;
    RunOutcome got = run_program(run);
    EXPECT_EQ(got.out, c.expected_out);
    EXPECT_EQ(got.err, c.expected_err);
    EXPECT_EQ(got.exit_status, c.expected_status);
    EXPECT_EQ(got.term_signal, 0);
    if (c.check) c.check();
  }
}

void expect_cli_cases(const std::string& program, const std::vector<CliCase>& cases) {
  // An empty cwd keeps the child in the test's own working directory, because run_program changes
  // directory only for a non-empty cwd.
  expect_cli_cases(program_in(program, ""), cases);
}

ProgramRun program_in(const std::string& name, const std::string& cwd) {
  ProgramRun run;
  run.path = program_path(name);
  run.cwd = cwd;
  return run;
}

std::vector<CliCase> startup_cases(const StartupExpectations& expected) {
  const std::string& program = expected.program;
  std::vector<CliCase> rows;
  if (expected.help) {
    // The doubled slash is kept as written, so the expected help for this row is built from
    // "./sbin//<program>" exactly as argv[0] carries it.
    const std::string path = "./sbin//" + program;
    rows.push_back({"help", {program, "--help"}, expected.help(program), "", 0});
    rows.push_back({"help for an invocation path", {path, "--help"}, expected.help(path), "", 0});
    rows.push_back({"version",
                    {program, "--version"},
                    with_build_settings(program + " -- " + expected.description +
                                        "\nThis program is part of quarnkit @QUARNKIT_VERSION@\n"),
                    "",
                    0});
  }
  rows.push_back({"argv[0] alone", {program}, "", expected.no_argument_err, expected.no_argument_status});
  // A message that names the invocation may show either "" or the program's name when there is no
  // argv at all, so no single expected text fits this row.
  if (!expected.no_argument_err_names_invocation)
    rows.push_back({"no argv[0] at all", {}, "", expected.no_argument_err, expected.no_argument_status});
  return rows;
}

void expect_start_without_argv(const std::string& program,
                               const std::function<std::string(const std::string& argv0)>& err_for, int status) {
  SCOPED_TRACE("no argv[0] at all");
  ProgramRun run;
  run.path = program_path(program);
  RunOutcome got = run_program(run);
  EXPECT_EQ(got.out, "");
  // Both candidate messages are built and either one passes; the streamed got.err shows the actual
  // text on failure.
  EXPECT_TRUE(got.err == err_for("") || got.err == err_for(program)) << got.err;
  EXPECT_EQ(got.exit_status, status);
  EXPECT_EQ(got.term_signal, 0);
}

static void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is not rewritten again, and the loop cannot run forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string with_build_settings(std::string text) {
  replace_all(text, "@QUARNKIT_BUG_ADDRESS@", kBugAddress);
  replace_all(text, "@QUARNKIT_VERSION@", kVersion);
  return text;
}

}  // namespace quarnkit::testing
