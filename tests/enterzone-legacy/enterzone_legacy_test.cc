// SPDX-License-Identifier: ISC
// enterzone-legacy accepts the whole legacy command line and refuses to work.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/cli_case.h"

namespace {

using quarnkit::testing::CliCase;

// Every command line that parses without error ends with this message and exit status 1.
const std::string kCannotContinue =
    "enterzone: tools were built without legacy API support; can not continue\n";

// Fills the build settings into the stored help text and swaps its "Usage: enterzone-legacy" for
// the given name. An invocation name made only of slashes is expected to show as help_for("/").
std::string help_for(const std::string& shown_name) {
  std::string help = quarnkit::testing::with_build_settings(
      quarnkit::testing::test_data("enterzone-legacy/help.expected"));
  const std::string usage = "Usage: enterzone-legacy";
  return help.replace(help.find(usage), usage.size(), "Usage: " + shown_name);
}

// startup_cases expands one description into the shared startup rows: the help builder, the
// summary line, the refusal message and its status 1.
TEST(EnterzoneLegacy, CommandLines) {
  // The help shows the invocation name's last component only.
  quarnkit::testing::expect_cli_cases(
      "enterzone-legacy",
      quarnkit::testing::startup_cases({"enterzone-legacy",
                                        [](const std::string&) { return help_for("enterzone-legacy"); },
                                        "allocates/enters a security context", kCannotContinue, 1}));
  // The first bad option stops parsing with status 255 and a Try line that repeats argv[0]
  // unshortened (./bin/ez), unlike the help. --help met first prints help and exits 0. A prefix
  // works only when unique: --se means --secure, but --s matches --secure and --silent. Words
  // after the first operand, such as /bin/echo --bogus, are not parsed as options.
  quarnkit::testing::expect_cli_cases("enterzone-legacy", {
      {"every option of the table is accepted",
       {"enterzone-legacy", "--cap", "!CAP_NET_RAW", "--xid", "42", "--ctx=7", "--disconnect",
        "--domainname", "none", "--hostname", "web", "--flag", "lock", "--secure", "--silent",
        "--", "/bin/sh", "-c", "exit 3"},
       "", kCannotContinue, 1},
      {"abbreviated options", {"enterzone-legacy", "--x", "5", "--dom=a", "--sil", "--se"}, "", kCannotContinue, 1},
      {"the command is never looked at", {"enterzone-legacy", "/bin/echo", "--bogus"}, "", kCannotContinue, 1},
      {"help shows only the last path component", {"/usr/sbin//enterzone-legacy/", "--help"},
       help_for("enterzone-legacy"), "", 0},
      {"help for an invocation name of slashes", {"///", "--help"}, help_for("/"), "", 0},
      {"help after other options", {"enterzone-legacy", "--xid", "3", "--he"}, help_for("enterzone-legacy"), "", 0},
      {"help before an unknown option wins", {"enterzone-legacy", "--help", "--bogus"},
       help_for("enterzone-legacy"), "", 0},
      {"an unknown option before help wins", {"./bin/ez", "--bogus", "--help"}, "",
       "./bin/ez: unrecognized option '--bogus'\nTry './bin/ez --help' for more information.\n", 255},
      {"short options do not exist", {"ez", "-s"}, "",
       "ez: invalid option -- 's'\nTry 'ez --help' for more information.\n", 255},
      {"a missing option argument", {"ez", "--xid"}, "",
       "ez: option '--xid' requires an argument\nTry 'ez --help' for more information.\n", 255},
      {"an argument to an option without one", {"ez", "--secure=yes"}, "",
       "ez: option '--secure' doesn't allow an argument\nTry 'ez --help' for more information.\n", 255},
      {"an ambiguous prefix", {"ez", "--s"}, "",
       "ez: option '--s' is ambiguous; possibilities: '--secure' '--silent'\n"
       "Try 'ez --help' for more information.\n", 255},
      {"a very long unknown option", {"ez", "--" + std::string(100000, 'x')}, "",
       "ez: unrecognized option '--" + std::string(100000, 'x') + "'\nTry 'ez --help' for more information.\n", 255},
  });
}

// The help's write fails on the closed descriptor, yet the status must stay 0.
TEST(EnterzoneLegacy, HelpExitsWithZeroWhenStandardOutputIsClosed) {
  quarnkit::testing::ProgramRun run;
  run.path = quarnkit::testing::program_path("enterzone-legacy");
  run.argv = {"enterzone-legacy", "--help"};
  run.stdout_closed = true;
  EXPECT_EQ(quarnkit::testing::run_program(run).exit_status, 0);
}

}  // namespace
