// SPDX-License-Identifier: ISC
// filedrop: the data lands in an existing file from its first byte, without
// creating, truncating or following a final symbolic link (or on standard
// output for an empty file operand), and the command runs without the file's
// descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

// A file operand, data and a command are all required. Fewer gives this message and status 255,
// and a -- is not counted as one of them.
const std::string kNotEnough = "Not enough parameters; use '--help' for more information\n";

// Runs filedrop with args in directory cwd and returns the captured output and status that
// run_program reports.
RunOutcome run_filedrop(const std::vector<std::string>& args, const std::string& cwd) {
  ProgramRun run = quarnkit::testing::program_run("filedrop", args);
  run.cwd = cwd;
  return quarnkit::testing::run_program(run);
}

// with_build_settings fills the @...@ placeholder, so the expected help follows whatever the build
// configured.
std::string help_for(const std::string& argv0) {
  return quarnkit::testing::with_build_settings("Usage:  " + argv0 +
                                                " [--] <file> <data> <command> <args>*\n\n"
                                                "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
}

TEST(Filedrop, CommandLines) {
  quarnkit::testing::expect_cli_cases(
      "filedrop", quarnkit::testing::startup_cases(
                      {"filedrop", help_for, "puts data into a file within a command-chain", kNotEnough, 255}));
  quarnkit::testing::expect_cli_cases("filedrop", {
      {"no command", {"filedrop", "", "data"}, "", kNotEnough, 255},
      {"-- does not count as an operand", {"filedrop", "--", "", "data"}, "", kNotEnough, 255},
  });
}

TEST(Filedrop, WritesAndRuns) {
  // Every row starts from "target" and "--help" holding "0000", a directory
  // "dir" and "link" pointing to "target".
  ScratchDir scratch;
  scratch.make_dir("dir");
  // The link is made once and never rewritten. Its relative target "target" resolves inside
  // scratch.
  ASSERT_EQ(symlink("target", (scratch / "link").c_str()), 0);
  // Each row takes this as its last field, so both files are back to "0000" before the row runs.
  // Without it, a row would see the previous row's writes.
  const auto files_as_new = [&] {
    scratch.write_file("target", "0000");
    scratch.write_file("--help", "0000");
  };
  // What "target" holds afterwards; "missing" is never created.
  const auto target_holds = [&](const std::string& content) {
    // The check keeps scratch by reference and content by copy, so it stays valid after
    // target_holds returns. It also confirms that no row created "missing".
    return [&scratch, content] {
      EXPECT_EQ(scratch.read_file("target"), content);
      EXPECT_NE(access((scratch / "missing").c_str(), F_OK), 0);
    };
  };
  // cat runs after the write, so standard output shows what the command sees: "1" over "0000"
  // prints "1000".
  const std::string cat_target = "/bin/cat";
  // Rows after -- treat "--help" as a file name, so only that file becomes "x000". With an empty
  // file operand the data reaches standard output unterminated, right before the command's own
  // output. A link, a directory or a missing file fails at open() with status 255 and the command
  // does not run. The data is written before execv, so "9000" remains when the command cannot be
  // found.
  quarnkit::testing::expect_cli_cases(quarnkit::testing::program_in("filedrop", scratch.path()), {
      {"written from the start, the rest kept", {"filedrop", "target", "1", cat_target, "target"}, "1000", "", 0, "",
       target_holds("1000"), files_as_new},
      {"longer data extends the file", {"filedrop", "target", "abcdef", cat_target, "target"}, "abcdef", "", 0, "",
       target_holds("abcdef"), files_as_new},
      {"data is written as given, no newline added", {"filedrop", "target", "\\n\n", cat_target, "target"},
       "\\n\n0", "", 0, "", target_holds("\\n\n0"), files_as_new},
      {"empty data writes nothing", {"filedrop", "target", "", cat_target, "target"}, "0000", "", 0, "",
       target_holds("0000"), files_as_new},
      {"-- is dropped", {"filedrop", "--", "target", "22", cat_target, "target"}, "2200", "", 0, "",
       target_holds("2200"), files_as_new},
      {"--help after -- is the file", {"filedrop", "--", "--help", "x", cat_target, "./--help"}, "x000", "", 0, "",
       target_holds("0000"), files_as_new},
      {"the empty file operand is standard output",
       {"filedrop", "", "data, then ", "/bin/sh", "-c", "echo the command"}, "data, then the command\n", "", 0, "",
       target_holds("0000"), files_as_new},
      {"a missing file is not created", {"filedrop", "missing", "1", "/bin/true"}, "",
       "filedrop: open(): No such file or directory\n", 255, "", target_holds("0000"), files_as_new},
      {"empty data still needs the file", {"filedrop", "missing", "", "/bin/true"}, "",
       "filedrop: open(): No such file or directory\n", 255, "", target_holds("0000"), files_as_new},
      {"a symbolic link is not followed", {"filedrop", "link", "1", "/bin/true"}, "",
       "filedrop: open(): Too many levels of symbolic links\n", 255, "", target_holds("0000"), files_as_new},
      {"a directory", {"filedrop", "dir", "1", "/bin/true"}, "", "filedrop: open(): Is a directory\n", 255, "",
       target_holds("0000"), files_as_new},
      {"the data stays written when the command fails", {"filedrop", "target", "9", "no-such-command"}, "",
       "filedrop: execv(): No such file or directory\n", 255, "", target_holds("9000"), files_as_new},
  });
}

// Every write to /dev/full fails with ENOSPC, which reaches the write error path. The test is
// skipped where the device cannot be opened for writing.
TEST(Filedrop, AFailedWriteIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  RunOutcome got = run_filedrop({"/dev/full", "x", "/bin/true"}, "");
  EXPECT_EQ(got.err, "filedrop: write(): No space left on device\n");
  EXPECT_EQ(got.exit_status, 255);
}

// ls lists its own descriptors. " 2 -> " proves the listing worked, and the absence of "/target"
// shows the written file was not open in the command.
TEST(Filedrop, TheCommandDoesNotInheritTheFile) {
  ScratchDir scratch;
  scratch.write_file("target", "0000");
  RunOutcome got = run_filedrop({"target", "1", "/bin/ls", "-l", "/proc/self/fd/"}, scratch.path());
  ASSERT_EQ(got.exit_status, 0) << got.err;
  EXPECT_NE(got.out.find(" 2 -> "), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("/target"), std::string::npos) << got.out;
}

}  // namespace
