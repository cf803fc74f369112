// SPDX-License-Identifier: ISC
// freshfs: the command line, and the remount itself in the simulator's
// private mount namespace. There a scratch root holds "stale" mounts (bind
// mounts of a directory with a marker file) on proc/, sys/ and whatever a
// case names; the command after "--" reports what is mounted on each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;

// Renames only the first "    freshfs " line of the stored usage. The remount test can then expect
// the full program path that its runs pass as argv[0].
std::string usage_for(const std::string& shown_name) {
  std::string usage = qt::with_build_settings(qt::test_data("freshfs/help.expected"));
  const std::string name = "    freshfs ";
  return usage.replace(usage.find(name), name.size(), "    " + shown_name + " ");
}

// ---- The command line, without any mount point ------------------------------

TEST(Freshfs, CommandLines) {
  const std::string usage = usage_for("freshfs");
  const std::string version = qt::with_build_settings(
      "freshfs -- remounts specified mount points and executes a program\n"
      "This program is part of quarnkit @QUARNKIT_VERSION@\n");
  // Under sh -c the first extra word becomes $0, so "a -- b" prints "[a][--][b]". This shows the
  // second -- reached the command untouched.
  const std::string show_args = "printf '[%s]' \"$0\" \"$@\"";
  // argv[0] alone has no "--": the usage, naming argv[0].
  qt::StartupExpectations startup{"freshfs", usage_for, "remounts specified mount points and executes a program",
                                  usage, 1};
  startup.no_argument_err_names_invocation = true;
  qt::expect_cli_cases("freshfs", qt::startup_cases(startup));
  // Also checks a start with no argv at all, against usage_for and status 1.
  qt::expect_start_without_argv("freshfs", usage_for, 1);
  // --mtab always takes the next word as its file, even "--". Only the first -- separates the
  // command. A command that execvp cannot run gives status 255, while parse errors print the error
  // line, then the usage naming argv[0] as given, and give status 1.
  qt::expect_cli_cases("freshfs", {
      {"help by a prefix, after --mtab", {"freshfs", "--mtab", "f", "--he"}, usage, "", 0},
      {"version by a prefix", {"freshfs", "--vers"}, version, "", 0},
      {"a -- met by the option parser separates the command",
       {"freshfs", "--", "sh", "-c", show_args, "a", "--", "b"}, "[a][--][b]", "", 0},
      {"the command's argv[0] is the command string", {"freshfs", "--", "sh", "-c", "echo \"$0\""},
       "sh\n", "", 0},
      {"--mtab with a file, joined or separate, changes nothing",
       {"freshfs", "--mtab", "/nonexistent/mtab", "--mtab=x", "--m", "y", "--", "sh", "-c", "echo ran"},
       "ran\n", "", 0},
      {"--mtab takes a following -- as its file name",
       {"freshfs", "--mtab", "--", "--", "sh", "-c", "echo ran"}, "ran\n", "", 0},
      {"the first -- separates, a second one is the command",
       {"freshfs", "--", "--", "true"}, "",
       "freshfs: execvp(\"--\"): No such file or directory\n", 255},
      {"a command that cannot be found", {"./ff", "--", "no-such-command-here", "x"}, "",
       "freshfs: execvp(\"no-such-command-here\"): No such file or directory\n", 255},
      {"a command that cannot be executed", {"ff", "--", "/"}, "",
       "freshfs: execvp(\"/\"): Permission denied\n", 255},
      {"an empty argv[0] is shown as it stands", {""}, "", usage_for(""), 1},
      {"-- with no command", {"freshfs", "--"}, "", usage, 1},
      {"--mtab's file is not a separator", {"freshfs", "--mtab", "--"}, "", usage, 1},
      {"an unknown option", {"ff", "--bogus", "--help"}, "",
       "ff: unrecognized option '--bogus'\n" + usage_for("ff"), 1},
      {"short options do not exist", {"ff", "-m", "x", "--", "true"}, "",
       "ff: invalid option -- 'm'\n" + usage_for("ff"), 1},
      {"--mtab without its file", {"ff", "--mtab"}, "",
       "ff: option '--mtab' requires an argument\n" + usage_for("ff"), 1},
      {"an argument to --help", {"ff", "--help=x"}, "",
       "ff: option '--help' doesn't allow an argument\n" + usage_for("ff"), 1},
  });
}

// The script is written executable (0755) under scratch/bin. Each row's last field is its whole
// environment, so PATH points only there in the first row.
TEST(Freshfs, CommandIsSearchedInPath) {
  qt::ScratchDir scratch;
  scratch.write_file("bin/greet", "#!/bin/sh\necho \"hello $*\"\n", 0755);
  qt::expect_cli_cases("freshfs", {
      {"the command is searched in PATH", {"freshfs", "--", "greet", "a", "b"}, "hello a b\n", "", 0, "", {}, {}, "",
       std::vector<std::string>{"PATH=" + scratch / "bin", "KEPT=yes"}},
      {"the environment passes unchanged", {"freshfs", "--", "sh", "-c", "echo \"$KEPT\""}, "yes\n", "", 0, "", {},
       {}, "", std::vector<std::string>{"PATH=/usr/bin:/bin", "KEPT=yes"}},
  });
}

// The usage write fails on the closed descriptor, yet the status must stay 0.
TEST(Freshfs, HelpExitsWithZeroWhenStandardOutputIsClosed) {
  qt::ProgramRun run;
  run.path = qt::program_path("freshfs");
  run.argv = {"freshfs", "--help"};
  run.stdout_closed = true;
  EXPECT_EQ(qt::run_program(run).exit_status, 0);
}

// ---- The remount, in a private mount namespace ---------------------------------


// Stands for the reporting command in a case's arguments.
const std::string kShow = "@SHOW@";

// For each directory named: "stale" while the old mount is there, the type
// of a fresh proc or sysfs mount, "bare" once the old mount is gone.
const std::string kShowScript =
    "for d in \"$@\"; do\n"
    "  if [ -e \"$d/marker\" ]; then echo \"$d: stale\"; continue; fi\n"
    "  t=$(stat -f -c %T -- \"$d\")\n"
    "  case $t in proc|sysfs) echo \"$d: $t\" ;; *) echo \"$d: bare\" ;; esac\n"
    "done\n";

// expected_out holds one line per directory bound from stale-dir, in the order of mounted. The
// script prints "stale" while the marker is visible, the file system type after a fresh proc or
// sysfs mount, and "bare" once detached.
struct RemountCase {
  const char* behaviour;
  std::vector<std::string> simulator;  // ctxsim options
  std::vector<std::string> mounted;    // stale mounts below the root; "file:" binds a file
  std::vector<std::string> args;       // freshfs arguments; kShow is replaced
  std::string expected_out;
  std::string expected_err;
  int expected_status;
  int feature_queries;  // version and configuration query pairs in the log
};

struct RemountOutcome {
  qt::RunOutcome run;
  std::vector<std::string> ops;  // the context calls, in order
};

// Builds a fresh layout under scratch, turns each entry of mounted into a ctxsim --bind onto
// root/<name>, and runs freshfs inside the simulator with cwd at root. Relative names resolve
// there, both in freshfs's arguments and in the script's. It returns the run and the op field of
// each simulator log line.
RemountOutcome run_remount(const qt::ScratchDir& scratch, const RemountCase& row) {
  scratch.write_file("stale-dir/marker", "");
  scratch.write_file("stale-file", "");
  scratch.make_dir("root");
  std::vector<std::string> shown;
  qt::SimLog log;
  std::vector<std::string> options = qt::concat({log.options(), row.simulator});
  for (const std::string& mount : row.mounted) {
    // "file:proc" yields the name "proc" after dropping the five-character prefix, bound from
    // stale-file. It is left out of the reported directories because the script tests $d/marker.
    bool file = mount.starts_with("file:");
    std::string name = file ? mount.substr(5) : mount;
    options.push_back("--bind");
    // For "sys" this adds "--bind <scratch>/stale-dir:<scratch>/root/sys".
    options.push_back(scratch / (file ? "stale-file" : "stale-dir") + ":" + scratch / "root/" + name);
    if (!file) shown.push_back(name);
  }
  std::vector<std::string> command = {qt::program_path("freshfs")};
  for (const std::string& arg : row.args) {
    if (arg != kShow) {
      command.push_back(arg);
      continue;
    }
    // "show" becomes the script's $0, so "$@" holds only the directory names.
    command.insert(command.end(), {"/bin/sh", "-c", kShowScript, "show"});
    command.insert(command.end(), shown.begin(), shown.end());
  }
  qt::ProgramRun run = qt::sim_run(options, command);
  run.cwd = scratch / "root";

  RemountOutcome outcome{qt::run_program(run), {}};
  for (const std::string& line : log.take()) outcome.ops.push_back(qt::log_field(line, "op"));
  return outcome;
}

// One question is a kernel_version op followed by a kernel_config op; a count of 2 gives four
// entries.
std::vector<std::string> feature_queries(int count) {
  std::vector<std::string> ops;
  for (int i = 0; i < count; ++i) ops.insert(ops.end(), {"kernel_version", "kernel_config"});
  return ops;
}

TEST(Freshfs, RemountsInAPrivateNamespace) {
  REQUIRE_SIM();
  const std::string usage = usage_for(qt::program_path("freshfs"));
  const std::vector<std::string> proc_sys = {"proc", "sys"};
  // Each mount point argument asks one question, even when repeated or unknown. An unknown point
  // is matched with its first byte dropped, relative to root: "/dev" detaches dev, "/proc/"
  // detaches proc/ and "proc" detaches roc. Such a detach is reported on standard error but keeps
  // status 0, while an unmounted name is skipped silently. "--mtab" after /proc becomes -mtab, so
  // that row asks four times. The -- check comes after the questions, so a missing command still
  // counts them before the usage and status 1.
  const std::vector<RemountCase> cases = {
      {"both refreshed when the kernel has the feature", {}, proc_sys,
       {"/proc", "/sys", "--", kShow}, "proc: proc\nsys: sysfs\n", "", 0, 2},
      {"the oldest kernel with the feature", {"--kernel-version", "0x20305"}, proc_sys,
       {"/sys", "--", kShow}, "proc: stale\nsys: sysfs\n", "", 0, 1},
      {"nothing touched on a kernel without the feature", {"--kernel-version", "0x20304"}, proc_sys,
       {"/proc", "/sys", "--", kShow}, "proc: stale\nsys: stale\n", "", 0, 2},
      {"nothing touched without the context extension", {"--no-extension"}, proc_sys,
       {"/proc", "/sys", "--", kShow}, "proc: stale\nsys: stale\n", "", 0, 2},
      {"-- and a command touch nothing and ask nothing", {}, proc_sys,
       {"--", kShow}, "proc: stale\nsys: stale\n", "", 0, 0},
      {"each occurrence is handled again, one question each", {}, proc_sys,
       {"/sys", "/proc", "/proc", "--", kShow}, "proc: proc\nsys: sysfs\n", "", 0, 3},
      {"a mounted unknown mount point is detached, then reported", {}, {"proc", "sys", "dev"},
       {"/dev", "/proc", "--", kShow}, "proc: proc\nsys: stale\ndev: bare\n",
       "freshfs: unknown mount point: /dev\n", 0, 2},
      {"an unknown mount point with nothing mounted is skipped silently", {}, proc_sys,
       {"/nothing", "--", kShow}, "proc: stale\nsys: stale\n", "", 0, 1},
      {"mount points match byte for byte: /proc/ is detached, then reported", {}, proc_sys,
       {"/proc/", "--", kShow}, "proc: bare\nsys: stale\n", "freshfs: unknown mount point: /proc/\n", 0, 1},
      {"proc without its slash loses its first letter: roc is detached", {}, {"proc", "sys", "roc"},
       {"proc", "--", kShow}, "proc: stale\nsys: stale\nroc: bare\n",
       "freshfs: unknown mount point: proc\n", 0, 1},
      {"proc without its slash, with roc not mounted, is skipped silently", {}, proc_sys,
       {"proc", "sys", "--", kShow}, "proc: stale\nsys: stale\n", "", 0, 2},
      {"an empty argument names no directory, not the next argument's", {}, proc_sys,
       {"", "proc", "--", kShow}, "proc: stale\nsys: stale\n", "", 0, 2},
      {"options after the first mount point are mount points", {}, {"proc", "sys", "-mtab"},
       {"/proc", "--mtab", "file", "--help", "--", kShow}, "proc: proc\nsys: stale\n-mtab: bare\n",
       "freshfs: unknown mount point: --mtab\n", 0, 4},
      {"--mtab before the mount points is read and ignored", {}, proc_sys,
       {"--mtab", "/sys", "/proc", "--", kShow}, "proc: proc\nsys: stale\n", "", 0, 1},
      {"a failed mount is fatal; the command does not run", {}, {"file:proc", "sys"},
       {"/sys", "/proc", "--", kShow}, "", "freshfs: mount(): Not a directory\n", 255, 2},
      {"a missing -- is found after the mount points before it", {}, proc_sys,
       {"/proc", "/sys"}, "", usage, 1, 2},
      {"a -- with no command is found after the mount points before it", {}, proc_sys,
       {"/proc", "--"}, "", usage, 1, 1},
  };
  for (const RemountCase& row : cases) {
    SCOPED_TRACE(row.behaviour);
    // Each row gets its own scratch directory, so one row's binds and markers never reach the
    // next.
    qt::ScratchDir scratch;
    RemountOutcome outcome = run_remount(scratch, row);
    EXPECT_EQ(outcome.run.out, row.expected_out);
    EXPECT_EQ(outcome.run.err, row.expected_err);
    EXPECT_EQ(outcome.run.exit_status, row.expected_status);
    EXPECT_EQ(outcome.ops, feature_queries(row.feature_queries));
  }
}

// The file is created with mode 0. Its content and the nanoseconds of its modification and access
// times must match afterwards, and --mtab=new-mtab must create nothing. Both --mtab options come
// before /proc, so only one question is asked.
TEST(Freshfs, MtabFileIsNeitherReadNorWritten) {
  REQUIRE_SIM();
  qt::ScratchDir scratch;
  scratch.write_file("root/mtab", "unchanged\n", 0);
  struct stat before {};
  ASSERT_EQ(stat((scratch / "root/mtab").c_str(), &before), 0);
  RemountCase row{"--mtab", {}, {"proc", "sys"}, {"--mtab", "mtab", "--mtab=new-mtab", "/proc", "--", kShow},
                  "proc: proc\nsys: stale\n", "", 0, 1};
  RemountOutcome outcome = run_remount(scratch, row);
  EXPECT_EQ(outcome.run.out, row.expected_out);
  EXPECT_EQ(outcome.run.err, "");
  struct stat after {};
  ASSERT_EQ(stat((scratch / "root/mtab").c_str(), &after), 0);
  EXPECT_EQ(scratch.read_file("root/mtab"), "unchanged\n");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_NE(access((scratch / "root/new-mtab").c_str(), F_OK), 0);
}

}  // namespace
