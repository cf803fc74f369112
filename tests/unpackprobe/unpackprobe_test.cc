// SPDX-License-Identifier: ISC
// unpackprobe: its command line, one line per file, and the two-stage
// pipeline through the agent at its fixed path.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using namespace std::string_literals;
using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

const std::string kAgentPath = QUARNKIT_PKGLIBDIR "unpackprobe-agent";

struct Row {
  const char* behaviour;
  std::vector<std::string> args;  // after argv[0] "unpackprobe"
  std::string expected_out;
  std::string expected_err;
  int expected_status;
};

// Runs each row in `dir`, so file names stay short and relative. With an
// agent, the run goes through the namespace helper, which puts `agent` (or,
// for "-", nothing) at the agent's fixed path.
void expect_rows(const ScratchDir& dir, const std::vector<Row>& rows, const std::string& agent = "",
                 bool stdin_closed = false) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    ProgramRun run;
    run.cwd = dir.path();
    run.stdin_closed = stdin_closed;
    run.timeout_ms = 30000;
    if (agent.empty()) {
      run.path = quarnkit::testing::program_path("unpackprobe");
      run.argv = {"unpackprobe"};
    } else {
      run.path = UNPACKPROBE_TEST_NAMESPACE;
      run.argv = {run.path, dir.path(), agent, quarnkit::testing::program_path("unpackprobe")};
    }
    run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
    RunOutcome got = quarnkit::testing::run_program(run);
    EXPECT_EQ(got.out, row.expected_out);
    EXPECT_EQ(got.err, row.expected_err);
    EXPECT_EQ(got.exit_status, row.expected_status);
    EXPECT_FALSE(got.timed_out);
  }
}

std::string help_for(const std::string& argv0) {
  return quarnkit::testing::with_build_settings("Usage:\n  " + argv0 +
                                                " -d <descriptions file> <file1> [<file2>...]\n\n"
                                                "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
}

std::string no_descriptions_for(const std::string& argv0) {
  return "No descriptions supplied, try '" + argv0 + " --help' for more information.\n";
}

TEST(Unpackprobe, CommandLine) {
  ScratchDir dir;
  dir.write_file("desc", "0\tstring\tGIF8\tgifcat\t0\n");
  dir.write_file("bad", "# two faulty lines\n0\tword\n-1\tshort\t1\tc\t0\n");
  dir.write_file("long", std::string(511, '#') + "\n");
  dir.write_file("gif", "GIF89a");
  const std::string no_descriptions = no_descriptions_for("unpackprobe");
  quarnkit::testing::StartupExpectations startup{"unpackprobe", help_for, "determines how to extract a file",
                                                 no_descriptions, 255};
  startup.no_argument_err_names_invocation = true;
  quarnkit::testing::expect_cli_cases("unpackprobe", quarnkit::testing::startup_cases(startup));
  quarnkit::testing::expect_start_without_argv("unpackprobe", no_descriptions_for, 255);

  quarnkit::testing::expect_cli_cases("unpackprobe", {
      {"help acts when the parser meets it", {"./bin/up", "-d", "missing", "--he", "--bogus"}, help_for("./bin/up"),
       "", 0},
      {"a file before -d ends the options", {"unpackprobe", "gif", "-d", "desc"}, "", no_descriptions, 255},
      {"an unknown option", {"up", "-x"}, "", "up: invalid option -- 'x'\nTry 'up --help' for more information.\n", 255},
      {"-d without its argument", {"up", "-d"}, "",
       "up: option requires an argument -- 'd'\nTry 'up --help' for more information.\n", 255},
  });

  expect_rows(dir, {
      {"-d without files loads the descriptions", {"-d", "bad"}, "",
       "unpackprobe: bad:2 has an unknown type: word\nunpackprobe: bad:3 has an invalid offset: -1\n", 0},
      {"a line too long ends the run before any file", {"-d", "long", "gif", "missing"}, "",
       "unpackprobe: long:1 is a really long line\n", 1},
      {"a missing descriptions file", {"-d", "nothing", "gif"}, "",
       "unpackprobe: open(\"nothing\"): No such file or directory\n", 255},
      {"the last -d counts", {"-d", "nothing", "--desc=desc", "gif"}, "gif: gifcat\n", "", 0},
      {"-q drops the names", {"-qd", "desc", "gif", "gif"}, "gifcat\ngifcat\n", "", 0},
      {"--silent, abbreviated", {"--si", "--desc", "desc", "gif"}, "gifcat\n", "", 0},
      {"-- ends the options", {"-d", "desc", "--", "gif"}, "gif: gifcat\n", "", 0},
  });
}

TEST(Unpackprobe, OneLinePerFile) {
  ScratchDir dir;
  dir.write_file("desc",
                 "0\tstring\tGIF8\tgifcat\t0\n"
                 "100\tstring\t\\0\\0\tzeros at 100\t0\n"
                 "4095\tstring\tZ\tZ last\t0\n");
  dir.write_file("gif", "GIF89a");
  dir.write_file("text", std::string(200, 't'));
  dir.write_file("fifty", std::string(50, 'x'));
  std::string big(10000, 'y');
  big[4095] = 'Z';
  dir.write_file("big", big);
  dir.write_file("empty", "");
  dir.make_dir("directory");

  expect_rows(dir, {
      {"matches, no match and the head's zero fill",
       {"-d", "desc", "gif", "text", "fifty", "big"},
       "gif: gifcat\ntext: unknown format\nfifty: zeros at 100\nbig: Z last\n", "", 0},
      {"an empty file cannot be mapped", {"-d", "desc", "empty", "gif"},
       "empty: unknown format\ngif: gifcat\n", "mmap(): Invalid argument\n", 0},
      {"a directory has no head", {"-d", "desc", "directory", "gif"},
       "directory: unknown format\ngif: gifcat\n", "mmap(): Is a directory\n", 0},
      {"the same file twice", {"-d", "desc", "gif", "gif"}, "gif: gifcat\ngif: gifcat\n", "", 0},
      {"a missing file ends the run after its name", {"-d", "desc", "gif", "missing", "text"},
       "gif: gifcat\nmissing: ", "unpackprobe: open(\"missing\"): No such file or directory\n", 255},
      {"a missing file, silent", {"-q", "-d", "desc", "gif", "missing"},
       "gifcat\n", "unpackprobe: open(\"missing\"): No such file or directory\n", 255},
  });
}

// A file cut short and refilled over and over while unpackprobe examines it
// must never end the run: each examination reports what it found, and the
// file named after it is still reported.
TEST(Unpackprobe, AFileChangingUnderneathIsReportedAndTheRunGoesOn) {
  ScratchDir dir;
  dir.write_file("desc", "0\tstring\tGIF8\tgifcat\t0\n");
  dir.write_file("after", "GIF89a");
  dir.write_file("changing", "");
  // Two heads' worth, so that a head taken whole can lose its bytes.
  const std::string content = "GIF89a" + std::string(2 * 4096, 'g');

  int fd = open((dir / "changing").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pid_t changer = fork();
  ASSERT_GE(changer, 0);
  if (changer == 0) {
    for (;;) {
      if (ftruncate(fd, 0) != 0 || pwrite(fd, content.data(), content.size(), 0) < 0) _exit(1);
    }
  }
  close(fd);

  // The moment a head goes missing is rare (a mapped head was lost in about
  // one examination of a thousand here), and examining is cheap beside
  // starting a run: each run examines the changing file many times.
  constexpr int kExaminations = 500;
  constexpr int kRuns = 20;
  std::vector<std::string> argv = {"unpackprobe", "-q", "-d", "desc"};
  argv.insert(argv.end(), kExaminations, "changing");
  argv.push_back("after");
  ProgramRun run;
  run.path = quarnkit::testing::program_path("unpackprobe");
  run.argv = argv;
  run.cwd = dir.path();
  int failed_runs = 0;
  for (int round = 0; round < kRuns && failed_runs < 3; ++round) {
    RunOutcome got = quarnkit::testing::run_program(run);
    auto lines = std::count(got.out.begin(), got.out.end(), '\n');
    if (got.exit_status != 0 || lines != kExaminations + 1 || !got.out.ends_with("\ngifcat\n")) {
      ++failed_runs;
      ADD_FAILURE() << "run " << round << ": status " << got.exit_status << ", signal " << got.term_signal
                    << ", " << lines << " lines, the last: " << got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1);
    }
  }
  kill(changer, SIGKILL);
  int status = 0;
  waitpid(changer, &status, 0);
  // The changer only ever ends by our signal: a failed write would make the
  // rounds above test nothing.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the changer failed";
}

// ---- The agent stage ------------------------------------------------------

const std::string kChainedDescriptions =
    "0\tstring\tWRAP\tstrip four 'x' \\037\t1\n"
    "0\tstring\tINNER\tinner\t0\n"
    "4094\tstring\tAA\ttwo last bytes\t0\n"
    "4094\tstring\tA\\0\tonly 4095 bytes\t0\n";

void write_agent(const ScratchDir& dir, const std::string& name, const std::string& body) {
  dir.write_file(name, "#!/bin/sh\n" + body, 0755);
}

TEST(Unpackprobe, ChainedThroughTheAgent) {
  ScratchDir dir;
  dir.write_file("desc", kChainedDescriptions);
  dir.write_file("desc-zero", kChainedDescriptions + "0\tlong\t0\tall zero\t0\n");
  dir.write_file("wrapped", "WRAPINNER and more");
  dir.write_file("plain", "INNER");
  // Records its arguments and any further copy of the file or of its output
  // pipe that unpackprobe let through (descriptors the test runner leaks do
  // not count), then drops the file's first four bytes.
  write_agent(dir, "strip-agent",
              "pipe=$(readlink /proc/$$/fd/1)\n"
              "{ echo \"$#\"; printf '%s\\n' \"$1\"\n"
              "  for fd in 3 4 5 6 7 8 9; do\n"
              "    case $(readlink /proc/$$/fd/$fd) in \"$pipe\"|*/wrapped) echo \"open $fd\";; esac\n"
              "  done\n"
              "} > '" + dir / "record" + "'\n"
              "exec tail -c +5\n");
  write_agent(dir, "cat-agent", "exec cat\n");
  // More than the reader takes, then never ending on its own: only SIGTERM
  // ends it.
  write_agent(dir, "endless-agent", "head -c 5000 /dev/zero | tr '\\000' A\nexec sleep 600\n");

  const std::string wrapped = "wrapped: strip four 'x' \\037 | ";
  expect_rows(dir, {
      {"the second match follows the first", {"-d", "desc", "wrapped", "plain"},
       wrapped + "inner\nplain: inner\n", "", 0},
  }, dir / "strip-agent");
  EXPECT_EQ(dir.read_file("record"), "1\nstrip four 'x' \\037\n");

  expect_rows(dir, {
      {"the agent reads the file although unpackprobe started without standard input",
       {"-q", "-d", "desc", "wrapped"}, "strip four 'x' \\037 | inner\n", "", 0},
  }, dir / "strip-agent", true);

  expect_rows(dir, {
      {"a second match that is chained itself makes no third stage", {"-d", "desc", "wrapped", "wrapped"},
       wrapped + "strip four 'x' \\037\n" + wrapped + "strip four 'x' \\037\n", "", 0},
  }, dir / "cat-agent");

  expect_rows(dir, {
      {"at most 4095 bytes of endless output, then the agent is stopped", {"-d", "desc", "wrapped"},
       wrapped + "only 4095 bytes\n", "", 0},
  }, dir / "endless-agent");

  const std::string no_agent = "unpackprobe: execvp(\"" + kAgentPath + "\"): No such file or directory\n";
  expect_rows(dir, {
      {"no agent: nothing matches an empty head", {"-d", "desc", "wrapped"}, wrapped + "unknown format\n",
       no_agent, 0},
      {"no agent: a description that holds for zero bytes", {"-d", "desc-zero", "wrapped", "plain"},
       wrapped + "all zero\nplain: inner\n", no_agent, 0},
  }, "-");
}

// Runs a shell script in `dir` that makes the files a test probes.
void make_files(const ScratchDir& dir, const std::string& script) {
  ProgramRun make;
  make.path = "/bin/sh";
  make.cwd = dir.path();
  make.argv = {"sh", "-c", script};
  RunOutcome made = quarnkit::testing::run_program(make);
  ASSERT_EQ(made.exit_status, 0) << made.err;
}

TEST(Unpackprobe, SampleDescriptionsDecodeRealArchives) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_files(
      dir, "printf 'hello\\n' > a && tar -cf t.tar a && gzip -c t.tar > t.tar.gz && "
           "bzip2 -c t.tar > t.tar.bz2 && xz -c t.tar > t.tar.xz && printf plain | gzip -c > plain.gz"));

  expect_rows(dir, {
      {"compressed archives through the real agent",
       {"-d", UNPACKPROBE_SAMPLE_DESCRIPTIONS, "t.tar", "t.tar.gz", "t.tar.bz2", "t.tar.xz", "plain.gz", "a"},
       "t.tar: tar -xf -\n"
       "t.tar.gz: gzip -dc | tar -xf -\n"
       "t.tar.bz2: bzip2 -dc | tar -xf -\n"
       "t.tar.xz: xz -dc | tar -xf -\n"
       "plain.gz: gzip -dc | unknown format\n"
       "a: unknown format\n",
       "", 0},
  }, quarnkit::testing::program_path("unpackprobe-agent"));
}

// Every xz preset writes .lzma with a dictionary size of its own; each is
// recognised and decoded. A tar archive whose first member's name is "]"
// begins like an .lzma stream and must still come out as tar.
TEST(Unpackprobe, SampleDescriptionsDecodeLzmaOfEveryPreset) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_files(
      dir, "printf 'hello\\n' > a && tar -cf t.tar a && "
           "for p in 0 1 2 3 4 5 6 7 8 9; do xz --format=lzma -$p -c t.tar > t$p.lzma || exit; done && "
           "printf x > ']' && tar -cf bracket.tar ']'"));

  std::vector<std::string> args = {"-d", UNPACKPROBE_SAMPLE_DESCRIPTIONS};
  std::string expected;
  for (char preset = '0'; preset <= '9'; ++preset) {
    args.push_back("t"s + preset + ".lzma");
    expected += "t"s + preset + ".lzma: xz --format=lzma -dc | tar -xf -\n";
  }
  args.push_back("bracket.tar");
  expected += "bracket.tar: tar -xf -\n";
  expect_rows(dir, {{"presets 0 to 9 through the real agent", args, expected, "", 0}},
              quarnkit::testing::program_path("unpackprobe-agent"));
}

}  // namespace
