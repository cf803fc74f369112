// SPDX-License-Identifier: ISC
// dirhop: the directory is looked up with the starting directory as root, so
// "..", "/" and absolute symbolic links stay inside it; the command then runs
// under the restored root with the reached directory as working directory.
// Runs as root on a scratch tree; the starting directory is its "start".
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/confinement.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

const std::string kNotEnough = "Not enough parameters; use '--help' for more information\n";

// start/            the starting directory
//   etc/            what "/etc" must reach
//   sub/tool        a program in the reached directory
//   tool            a decoy of the same name in the starting directory
//   link -> /etc    an absolute symbolic link
//   up -> ../..     a relative one that tries to climb out
//   --help/         a directory with an option's name
//   file            no directory
struct Tree {
  ScratchDir scratch;
  std::string start;

  Tree() {
    scratch.make_dir("start/etc");
    scratch.make_dir("start/--help");
    scratch.write_file("start/sub/tool", "#!/bin/sh\necho the tool in sub\n", 0755);
    scratch.write_file("start/tool", "#!/bin/sh\necho the tool in the starting directory\n", 0755);
    scratch.write_file("start/file", "");
    EXPECT_EQ(symlink("/etc", (scratch / "start/link").c_str()), 0);
    EXPECT_EQ(symlink("../..", (scratch / "start/up").c_str()), 0);
    char* real = realpath((scratch / "start").c_str(), nullptr);
    start = real;
    free(real);
  }
};

// missing_syscall: run as a kernel without the system call of that number.
RunOutcome run_dirhop(const std::vector<std::string>& args, const std::string& cwd, long missing_syscall = -1) {
  ProgramRun run = quarnkit::testing::program_run("dirhop", args);
  if (missing_syscall != -1) run = quarnkit::testing::without_syscall(run, missing_syscall);
  run.cwd = cwd;
  return quarnkit::testing::run_program(run);
}

std::string help_for(const std::string& argv0) {
  return quarnkit::testing::with_build_settings("Usage:  " + argv0 +
                                                " [--] <dir> <cmd> <args>*\n\n"
                                                "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
}

TEST(Dirhop, CommandLines) {
  quarnkit::testing::expect_cli_cases(
      "dirhop", quarnkit::testing::startup_cases(
                    {"dirhop", help_for, "executes commands within a safely changed cwd", kNotEnough, 255}));
  quarnkit::testing::expect_cli_cases("dirhop", {
      {"help ignores what follows", {"/usr/sbin/dirhop", "--help", "ignored"}, help_for("/usr/sbin/dirhop"), "", 0},
      {"-- alone", {"dirhop", "--"}, "", kNotEnough, 255},
      {"a directory without a command", {"dirhop", "/"}, "", kNotEnough, 255},
      {"-- and a directory without a command", {"dirhop", "--", "/"}, "", kNotEnough, 255},
  });
}

TEST(Dirhop, TheDirectoryIsFoundInsideTheStartingDirectory) {
  Tree tree;
  // An absolute command under the restored root; -P shows the physical
  // directory, so a root left at the starting directory would show too.
  const auto reached = [&](const char* behaviour, std::vector<std::string> operands, const std::string& below) {
    operands.insert(operands.begin(), "dirhop");
    operands.insert(operands.end(), {"/bin/sh", "-c", "pwd -P"});
    return quarnkit::testing::CliCase{behaviour, operands, tree.start + below + "\n", "", 0};
  };
  quarnkit::testing::expect_cli_cases(quarnkit::testing::program_in("dirhop", tree.start), {
      reached(".. names the starting directory", {".."}, ""),
      reached("/ names the starting directory", {"/"}, ""),
      reached("an absolute path starts at the starting directory", {"/etc"}, "/etc"),
      reached("an absolute symbolic link leads below it", {"link"}, "/etc"),
      reached("climbing out through a symbolic link stops at it", {"link/../../.."}, ""),
      reached("a relative symbolic link cannot climb out", {"up"}, ""),
      reached("dot-dots before a name", {"../../sub"}, "/sub"),
      reached("-- is dropped", {"--", "sub"}, "/sub"),
      reached("--help after -- is the directory", {"--", "--help"}, "/--help"),
  });
}

TEST(Dirhop, CommandsAndFailures) {
  Tree tree;
  quarnkit::testing::expect_cli_cases(quarnkit::testing::program_in("dirhop", tree.start), {
      {"a relative command is found in the reached directory", {"dirhop", "sub", "tool"}, "the tool in sub\n", "", 0},
      {"the command's argv begins with the command itself", {"dirhop", "sub", "/bin/cat", "/proc/self/cmdline"},
       std::string("/bin/cat\0/proc/self/cmdline\0", 28), "", 0},
      {"--help after the directory is the command", {"dirhop", "sub", "--help"}, "",
       "dirhop: execv(): No such file or directory\n", 255},
      {"a missing directory", {"dirhop", "missing", "/bin/true"}, "", "dirhop: chdir(): No such file or directory\n",
       255},
      {"a file is no directory", {"dirhop", "file", "/bin/true"}, "", "dirhop: chdir(): Not a directory\n", 255},
      {"a command that cannot be executed", {"dirhop", "sub", "no-such-command"}, "",
       "dirhop: execv(): No such file or directory\n", 255},
  });
}

TEST(Dirhop, TheCommandInheritsNoDescriptorOfDirhop) {
  Tree tree;
  RunOutcome got = run_dirhop({"sub", "/bin/ls", "-l", "/proc/self/fd/"}, tree.start);
  ASSERT_EQ(got.exit_status, 0) << got.err;
  EXPECT_NE(got.out.find(" 2 -> "), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find(" -> /\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find(" -> " + tree.start + "/sub\n"), std::string::npos) << got.out;
}

// dirhop run as root in a child that first drops `capabilities` from its
// bounding set, so the program gets none of them: its status and
// "STDOUT|STDERR", reported back through a pipe.
struct Unprivileged {
  int status = -1;
  std::string report;
};
Unprivileged run_dirhop_without(std::initializer_list<int> capabilities, const std::vector<std::string>& args,
                                const std::string& cwd) {
  Unprivileged result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int capability : capabilities)
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) _exit(201);
    RunOutcome got = run_dirhop(args, cwd);
    std::string report = got.out + "|" + got.err;
    if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(202);
    _exit(got.exit_status < 0 ? 203 : got.exit_status);
  }
  close(fds[1]);
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    result.report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(Dirhop, WithoutThePrivilegeToChangeTheRootItStops) {
  Tree tree;
  for (const char* directory : {"sub", "missing"}) {
    SCOPED_TRACE(directory);
    // Root without the privilege.
    Unprivileged got = run_dirhop_without({CAP_SYS_CHROOT}, {directory, "/bin/true"}, tree.start);
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.report, "|dirhop: chroot(): Operation not permitted\n");
  }
}

// Root without the capabilities that override permissions (dropped from the
// bounding set in a child, so the program gets none of them): a directory
// that may be searched but not read is entered by chdir, and refused when
// it is opened for reading.
TEST(Dirhop, ADirectoryThatCannotBeReadIsRefusedWhenOpened) {
  Tree tree;
  tree.scratch.make_dir("start/search-only");
  ASSERT_EQ(chmod((tree.scratch / "start/search-only").c_str(), 0111), 0);
  Unprivileged got =
      run_dirhop_without({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, {"search-only", "/bin/true"}, tree.start);
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.report, "|dirhop: open(): Permission denied\n");
}

TEST(Dirhop, AKernelWithoutConfinedResolutionIsRefused) {
  Tree tree;
  RunOutcome got = run_dirhop({"sub", "/bin/pwd"}, tree.start, SYS_openat2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "dirhop: openat2(): Function not implemented\n");
  EXPECT_EQ(got.exit_status, 255);
}

// With a proc file system mounted inside the starting directory, as in a
// running guest, its per-process links name other roots, the host's among
// them: neither a link to them nor a path through them is entered.
TEST(Dirhop, ProcLinksToOtherRootsAreRefused) {
  Tree tree;
  quarnkit::testing::PrivateMount proc(tree.start + "/proc", "proc");
  ASSERT_EQ(proc.error(), "");
  const std::string outside = tree.scratch / "outside";
  tree.scratch.make_dir("outside");
  ASSERT_EQ(symlink(("/proc/self/root" + outside).c_str(), (tree.start + "/host").c_str()), 0);
  // This test's own process stands for another process of the host.
  const std::string other_root = "proc/" + std::to_string(getpid()) + "/root";
  for (const std::string& directory : {std::string("host"), other_root + outside, other_root}) {
    SCOPED_TRACE(directory);
    RunOutcome got = run_dirhop({directory, "/bin/pwd"}, tree.start);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "dirhop: chdir(): Too many levels of symbolic links\n");
    EXPECT_EQ(got.exit_status, 255);
  }
}

// The owner of the starting directory moves a directory of it away and
// back while dirhop looks the operand up, through a link that climbs with
// more ".." than it went down: the command never starts outside.
TEST(Dirhop, ADirectoryMovedAwayDuringTheLookupLeadsNowhereOutside) {
  // As deep as a link can climb out of: the longer the lookup, the wider
  // the window for the move, so a few rounds suffice.
  constexpr int kDepth = 750;
  constexpr int kRounds = 120;
  ScratchDir host;
  host.make_dir("outside");
  host.make_dir("G");
  host.make_dir("O");
  std::string climb = quarnkit::testing::make_climbing_chain(host / "G", kDepth, host / "outside");
  ASSERT_EQ(symlink(climb.c_str(), (host / "G/hop").c_str()), 0);
  int unexpected = 0;
  std::string example;
  {
    quarnkit::testing::DirectoryMover mover(host / "G/x/y", host / "O/y");
    for (int round = 0; round < kRounds; ++round) {
      RunOutcome got = run_dirhop({"hop", "/bin/pwd"}, host / "G");
      // Inside, the climb ends at the starting directory, where the rest of
      // the path names nothing; the kernel may also give up on a lookup that
      // a move kept disturbing.
      bool confined = got.out.empty() && got.exit_status == 255 &&
                      (got.err == "dirhop: chdir(): No such file or directory\n" ||
                       got.err == "dirhop: chdir(): Resource temporarily unavailable\n");
      if (!confined && ++unexpected == 1) example = got.out + "|" + got.err;
    }
  }
  EXPECT_EQ(unexpected, 0) << "first: " << example;
}

}  // namespace
