// SPDX-License-Identifier: ISC
// mboxguard as its users run it: command line, the program's run under the
// locks, exit statuses, signals, and many runners on one mailbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mboxguard/lock_fixture.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace mboxguard::testing {
namespace {

namespace qt = quarnkit::testing;

// The local lock files of the real program live in /tmp.
constexpr const char* kTmp = "/tmp";
const std::string kUsage = "Usage: mboxguard [-r] [-t time] mailfile program [args]...\n";

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() { scratch_.write_file("box", ""); }
  ~RunnerTest() override { unlink(local_lock_path(kTmp, mailbox_).c_str()); }

  qt::RunOutcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), "mboxguard");
    qt::ProgramRun program;
    program.path = qt::program_path("mboxguard");
    program.argv = args;
    return qt::run_program(program);
  }
  void expect_no_lock_files() const {
    EXPECT_FALSE(exists(local_lock_path(kTmp, mailbox_)));
    EXPECT_FALSE(exists(mailbox_ + ".lock"));
  }

  qt::ScratchDir scratch_;
  std::string mailbox_ = scratch_ / "box";
};

TEST_F(RunnerTest, CommandLineAndExitStatuses) {
  const std::string missing_dir_mailbox = scratch_ / "nodir/box";
  const std::string missing_program = scratch_ / "nodir/program";
  const std::vector<qt::CliCase> cases = {
      {"no arguments", {"mboxguard"}, "", kUsage, 1},
      {"a mail file without a program", {"mboxguard", mailbox_}, "", kUsage, 1},
      {"options without operands", {"mboxguard", "-r", "-t", "5"}, "", kUsage, 1},
      {"a negative time", {"mboxguard", "-t", "-1", mailbox_, "/bin/true"}, "",
       "mboxguard: invalid argument to -t\n", 75},
      {"a time beyond an int", {"mboxguard", "-t", "4294967296", mailbox_, "/bin/true"}, "",
       "mboxguard: invalid argument to -t\n", 75},
      {"mail file and program are enough", {"mboxguard", mailbox_, "/bin/true"}, "", "", 0},
      {"the program's exit status", {"mboxguard", mailbox_, "/bin/sh", "-c", "exit 3"}, "", "", 3},
      {"options after the program are the program's",
       {"mboxguard", "-t", "0", mailbox_, "/bin/sh", "-c", "echo \"$@\"", "sh", "-r", "-t", "9"}, "-r -t 9\n", "", 0},
      {"a program ended by a signal", {"mboxguard", mailbox_, "/bin/sh", "-c", "kill -KILL $$"}, "", "", 75},
      {"a program that is not found",
       {"mboxguard", mailbox_, missing_program, "-x"}, "", missing_program + ": No such file or directory\n", 1},
      {"a mail directory that does not exist: no waiting", {"mboxguard", missing_dir_mailbox, "/bin/true"}, "", "", 75},
      {"the program starts with SIGUSR2 ignored", {"mboxguard", mailbox_, "/bin/sh", "-c", "kill -USR2 $$; exit 7"},
       "", "", 7},
  };
  qt::expect_cli_cases("mboxguard", cases);
  expect_no_lock_files();
}

TEST_F(RunnerTest, OptionErrorsEndWithTheParsersOwnComplaint) {
  for (const char* option : {"-x", "-t"}) {
    SCOPED_TRACE(option);
    qt::RunOutcome outcome = run({option});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_NE(outcome.err.find("mboxguard: "), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("Usage:"), std::string::npos) << "no usage line follows";
  }
}

TEST_F(RunnerTest, CreatesAnAbsentMailFile) {
  unlink(mailbox_.c_str());
  qt::RunOutcome outcome = run({mailbox_, "/bin/true"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  struct stat st {};
  ASSERT_EQ(stat(mailbox_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  expect_no_lock_files();
}

TEST_F(RunnerTest, SymbolicLinkAtTheMailFilesNameIsNotFollowedToCreateIt) {
  // In a directory others may write, a link planted at the name of a missing
  // mail file would have root create a file wherever it points.
  unlink(mailbox_.c_str());
  scratch_.make_dir("elsewhere");
  const std::string target = scratch_ / "elsewhere/created";
  ASSERT_EQ(symlink(target.c_str(), mailbox_.c_str()), 0);
  qt::RunOutcome outcome = run({"-t", "0", mailbox_, "/bin/sh", "-c", "echo ran"});
  EXPECT_EQ(outcome.exit_status, 75) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(exists(target));
  char link_text[4096] = {};
  EXPECT_EQ(readlink(mailbox_.c_str(), link_text, sizeof link_text - 1), static_cast<ssize_t>(target.size()));
  EXPECT_EQ(std::string(link_text), target);
}

TEST_F(RunnerTest, StaleLocalLockFileThatIsNotOursToRemoveEndsTheRunAtOnce) {
  // Left by root (here: written by the test), in the sticky /tmp the other
  // user may not remove it, and no one will ever release it.
  chmod(scratch_.path().c_str(), 0755);
  ASSERT_EQ(chown(mailbox_.c_str(), 65534, 65534), 0);
  const std::string local = local_lock_path(kTmp, mailbox_);
  int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "garbage", 7), 7);
  close(fd);
  qt::ProgramRun as_other_user;
  as_other_user.path = "/usr/bin/setpriv";
  as_other_user.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qt::program_path("mboxguard"),
                        mailbox_, "/bin/sh", "-c", "echo ran"};
  qt::RunOutcome outcome = qt::run_program(as_other_user);
  EXPECT_EQ(outcome.exit_status, 75);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, qt::program_path("mboxguard") + ": stale lock file " + local + " cannot be removed\n");
  EXPECT_EQ(read_whole_file(local), "garbage");
}

// Waits until the process `pid` has ended or a file named `name` has been
// created in `dir`, whichever comes first, for at most `patience_ms`.
void wait_for_end_or_file(pid_t pid, const std::string& dir, const std::string& name, int patience_ms) {
  int created = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(created, 0);
  ASSERT_GE(ended, 0);
  ASSERT_GE(inotify_add_watch(created, dir.c_str(), IN_CREATE), 0);
  struct stat st;
  for (bool done = lstat((dir + "/" + name).c_str(), &st) == 0; !done;) {
    pollfd waiting[] = {{created, POLLIN, 0}, {ended, POLLIN, 0}};
    ASSERT_GT(poll(waiting, 2, patience_ms), 0) << "neither came";
    done = (waiting[1].revents & POLLIN) != 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(created, events, sizeof events)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && name == event->name) done = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
  }
  close(created);
  close(ended);
}

pid_t start_as(uid_t uid, const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", qt::program_path("mboxguard")};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(err, 2);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv("/usr/bin/setpriv", pointers.data());
    _exit(127);
  }
  return pid;
}

// Another user's run on a mailbox she may not open ends at once, holding
// nothing: it never takes the mailbox's local lock, which would keep the
// owner's own runs waiting for as long as she liked. The owner's run, made
// once hers has ended or has taken that lock, goes through.
TEST_F(RunnerTest, AnotherUsersRunOnAMailboxSheMayNotOpenEndsAtOnceHoldingNothing) {
  constexpr uid_t kOwner = 1;
  constexpr uid_t kOther = 65534;
  chmod(scratch_.path().c_str(), 0755);
  ASSERT_EQ(chown(mailbox_.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(mailbox_.c_str(), 0600), 0);
  const std::string local = local_lock_path(kTmp, mailbox_);
  const std::string other_err = scratch_ / "other.err";
  pid_t other = start_as(kOther, {"-t", "60", mailbox_, "/bin/sh", "-c", "echo ran"}, other_err);
  ASSERT_GT(other, 0);
  wait_for_end_or_file(other, kTmp, local.substr(std::strlen(kTmp) + 1), 30000);

  qt::ProgramRun owner;
  owner.path = "/usr/bin/setpriv";
  owner.argv = {"setpriv", "--reuid=1", "--regid=1", "--clear-groups", qt::program_path("mboxguard"), "-t", "0",
                mailbox_, "/bin/sh", "-c", "echo ran"};
  qt::RunOutcome owners = qt::run_program(owner);
  EXPECT_EQ(owners.exit_status, 0) << owners.err;
  EXPECT_EQ(owners.out, "ran\n");

  // At once: well before the 60 seconds it was given.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, other, 0));
  pollfd ended{pidfd, POLLIN, 0};
  bool over = poll(&ended, 1, 30000) == 1;
  close(pidfd);
  if (!over) kill(other, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(over) << "still trying";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75);
  EXPECT_EQ(read_whole_file(other_err),
            qt::program_path("mboxguard") + ": " + mailbox_ + " cannot be opened for writing: Permission denied\n");
  expect_no_lock_files();
}

TEST_F(RunnerTest, ProgramRunsUnderTheRunnersLocksWithoutInheritingThem) {
  // The program sees the dot-lock and the local lock file naming its parent,
  // and none of its descriptors leads to a lock file or the mailbox.
  const std::string local = local_lock_path(kTmp, mailbox_);
  qt::RunOutcome outcome = run({mailbox_, "/bin/sh", "-c",
                            "echo $PPID; cat \"$1.lock\"; echo; cat \"$2\"; echo; "
                            "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; exit 0",
                            "sh", mailbox_, local});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  std::size_t first_line = outcome.out.find('\n');
  std::string runner_pid = outcome.out.substr(0, first_line);
  std::string identity = runner_pid + ":" + host_name();
  EXPECT_EQ(outcome.out.substr(0, first_line + 2 * (identity.size() + 1) + 1),
            runner_pid + "\n" + identity + "\n" + identity + "\n");
  std::string descriptors = outcome.out.substr(first_line + 2 * (identity.size() + 1) + 1);
  EXPECT_FALSE(descriptors.empty());
  for (const std::string& path : {mailbox_, mailbox_ + ".lock", local})
    EXPECT_EQ(descriptors.find(path + "\n"), std::string::npos) << path << " in\n" << descriptors;
  expect_no_lock_files();
}

TEST_F(RunnerTest, TerminationSignalsWhileTheProgramRunsAreOutlived) {
  for (const char* signal_name : {"TERM", "HUP", "INT"}) {
    SCOPED_TRACE(signal_name);
    qt::RunOutcome outcome =
        run({mailbox_, "/bin/sh", "-c",
             std::string("kill -") + signal_name +
                 " $PPID\n"
                 // Ends only once the runner has taken the signal.
                 "while grep -Eqs '^(SigPnd|ShdPnd):[[:space:]]*0*[1-9a-f]' /proc/$PPID/status; do sleep 0.01; done\n"
                 "exit 4"});
    EXPECT_EQ(outcome.exit_status, 4) << outcome.err;
    EXPECT_EQ(outcome.term_signal, 0);
    expect_no_lock_files();
  }
}

TEST_F(RunnerTest, ForeignDotLockMakesTheRunnerGiveUpUnlessReadingIsEnough) {
  scratch_.write_file("box.lock", "1:elsewhere");
  qt::RunOutcome shared = run({"-r", "-t", "0", mailbox_, "/bin/sh", "-c", "echo ran"});
  EXPECT_EQ(shared.exit_status, 0) << shared.err;
  EXPECT_EQ(shared.out, "ran\n");
  // One attempt, then its 5-second pause.
  qt::RunOutcome refused = run({"-t", "0", mailbox_, "/bin/sh", "-c", "echo ran"});
  EXPECT_EQ(refused.exit_status, 75);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(read_whole_file(mailbox_ + ".lock"), "1:elsewhere");
  EXPECT_FALSE(exists(local_lock_path(kTmp, mailbox_)));
}

TEST_F(RunnerTest, RefusedPrivilegeDropStopsTheProgram) {
  for (const char* call : {"setresgid", "setgid", "setuid"}) {
    SCOPED_TRACE(call);
    qt::ProgramRun denied;
    denied.path = qt::test_program_path("deny_syscalls");
    denied.argv = {"deny", call, qt::program_path("mboxguard"), mailbox_, "/bin/sh", "-c", "echo ran"};
    qt::RunOutcome outcome = qt::run_program(denied);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "") << "the program must not run with the runner's ids";
    EXPECT_EQ(outcome.err, std::string(call) + ": Operation not permitted\n");
    expect_no_lock_files();
  }
}

// The program itself, a few runners: each one that loses an attempt pauses
// the full 5 seconds. Many lockers at once are shown on the attempt loop,
// with short pauses.
TEST_F(RunnerTest, RunnersAtOnceLoseNothing) {
  constexpr int kRunners = 3;
  // Read the mailbox, append a numbered line, rewrite the mailbox in place:
  // without the lock, runners overwrite each other's lines.
  const char* kAppendLine =
      "{ cat \"$0\"; echo \"line $1\"; } > \"$0.new.$1\" && sleep 0.01 && cat \"$0.new.$1\" > \"$0\" && "
      "rm \"$0.new.$1\"";
  const std::string program = qt::program_path("mboxguard");
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> runners;
  for (int i = 1; i <= kRunners; ++i) {
    std::vector<std::string> args = {"mboxguard", mailbox_, "/bin/sh", "-c", kAppendLine, mailbox_,
                                     std::to_string(i)};
    std::string err_path = scratch_ / ("runner-" + std::to_string(i) + ".err");
    pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      char byte;
      (void)!read(start[0], &byte, 1);  // all start together when the pipe closes
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      char* envp[] = {nullptr};
      execve(program.c_str(), argv.data(), envp);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    runners.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (int i = 0; i < kRunners; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(runners[i], &status, 0), runners[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "runner " << i + 1 << ": " << read_whole_file(scratch_ / ("runner-" + std::to_string(i + 1) + ".err"));
  }

  std::vector<std::string> lines;
  std::string content = read_whole_file(mailbox_);
  for (std::size_t start_of_line = 0, end; start_of_line < content.size(); start_of_line = end + 1) {
    end = content.find('\n', start_of_line);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start_of_line, end - start_of_line));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= kRunners; ++i) expected.push_back("line " + std::to_string(i));
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  expect_no_lock_files();
  for (int i = 1; i <= kRunners; ++i) EXPECT_FALSE(exists(mailbox_ + ".new." + std::to_string(i)));
}

}  // namespace
}  // namespace mboxguard::testing
