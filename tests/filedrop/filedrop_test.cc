// filedrop: the data lands in an existing file from its first byte, without
// creating, truncating or following a final symbolic link (or on standard
// output for an empty file operand), and the command runs without the file's
// descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

const std::string kNotEnough = "Not enough parameters; use '--help' for more information\n";

RunOutcome run_filedrop(const std::vector<std::string>& args, const std::string& cwd) {
  ProgramRun run;
  run.path = quarnkit::testing::program_path("filedrop");
  run.argv = {"filedrop"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.cwd = cwd;
  return quarnkit::testing::run_program(run);
}

TEST(Filedrop, CommandLines) {
  quarnkit::testing::expect_cli_cases("filedrop", {
      {"help", {"filedrop", "--help"},
       quarnkit::testing::with_build_settings("Usage:  filedrop [--] <file> <data> <command> <args>*\n\n"
                                              "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n"),
       "", 0},
      {"help shows argv[0] as it stands", {"./filedrop", "--help"},
       quarnkit::testing::with_build_settings("Usage:  ./filedrop [--] <file> <data> <command> <args>*\n\n"
                                              "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n"),
       "", 0},
      {"version", {"filedrop", "--version"},
       quarnkit::testing::with_build_settings("filedrop -- puts data into a file within a command-chain\n"
                                              "This program is part of quarnkit @QUARNKIT_VERSION@\n"),
       "", 0},
      {"no argv at all", {}, "", kNotEnough, 255},
      {"no operand", {"filedrop"}, "", kNotEnough, 255},
      {"no command", {"filedrop", "", "data"}, "", kNotEnough, 255},
      {"-- does not count as an operand", {"filedrop", "--", "", "data"}, "", kNotEnough, 255},
  });
}

TEST(Filedrop, WritesAndRuns) {
  struct DropCase {
    const char* behaviour;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::optional<std::string> target;  // the content of "target" afterwards; nullopt: absent
  };
  const std::string cat_target = "/bin/cat";
  const DropCase cases[] = {
      {"written from the start, the rest kept", {"target", "1", cat_target, "target"}, "1000", "", 0, "1000"},
      {"longer data extends the file", {"target", "abcdef", cat_target, "target"}, "abcdef", "", 0, "abcdef"},
      {"data is written as given, no newline added", {"target", "\\n\n", cat_target, "target"}, "\\n\n0", "", 0, "\\n\n0"},
      {"empty data writes nothing", {"target", "", cat_target, "target"}, "0000", "", 0, "0000"},
      {"-- is dropped", {"--", "target", "22", cat_target, "target"}, "2200", "", 0, "2200"},
      {"--help after -- is the file", {"--", "--help", "x", cat_target, "./--help"}, "x000", "", 0, "0000"},
      {"the empty file operand is standard output", {"", "data, then ", "/bin/sh", "-c", "echo the command"},
       "data, then the command\n", "", 0, "0000"},
      {"a missing file is not created", {"missing", "1", "/bin/true"}, "",
       "filedrop: open(): No such file or directory\n", 255, "0000"},
      {"empty data still needs the file", {"missing", "", "/bin/true"}, "",
       "filedrop: open(): No such file or directory\n", 255, "0000"},
      {"a symbolic link is not followed", {"link", "1", "/bin/true"}, "",
       "filedrop: open(): Too many levels of symbolic links\n", 255, "0000"},
      {"a directory", {"dir", "1", "/bin/true"}, "", "filedrop: open(): Is a directory\n", 255, "0000"},
      {"the data stays written when the command fails", {"target", "9", "no-such-command"}, "",
       "filedrop: execv(): No such file or directory\n", 255, "9000"},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    scratch.write_file("target", "0000");
    scratch.write_file("--help", "0000");
    scratch.make_dir("dir");
    ASSERT_EQ(symlink("target", (scratch / "link").c_str()), 0);
    RunOutcome got = run_filedrop(c.args, scratch.path());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(scratch.read_file("target"), c.target);
    EXPECT_NE(access((scratch / "missing").c_str(), F_OK), 0);
  }
}

TEST(Filedrop, AFailedWriteIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  RunOutcome got = run_filedrop({"/dev/full", "x", "/bin/true"}, "");
  EXPECT_EQ(got.err, "filedrop: write(): No space left on device\n");
  EXPECT_EQ(got.exit_status, 255);
}

TEST(Filedrop, TheCommandDoesNotInheritTheFile) {
  ScratchDir scratch;
  scratch.write_file("target", "0000");
  RunOutcome got = run_filedrop({"target", "1", "/bin/ls", "-l", "/proc/self/fd/"}, scratch.path());
  ASSERT_EQ(got.exit_status, 0) << got.err;
  EXPECT_NE(got.out.find(" 2 -> "), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("/target"), std::string::npos) << got.out;
}

}  // namespace
