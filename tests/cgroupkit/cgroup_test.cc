// SPDX-License-Identifier: ISC
// Contexts as cgroup v2 directories on the real hierarchy, as root: each
// test below a root directory of its own.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cgroupkit/cgroup.h"
#include "cgroupkit/device_gate.h"
#include "runtime/owned_fd.h"
#include "tests/cgroupkit/cgroup_fixture.h"
#include "tests/support/one_syscall_filter.h"
#include "tests/support/scratch.h"

namespace {

namespace cg = cgroupkit;
using quarnkit::OwnedFd;
using quarnkit::testing::CgroupTest;
using quarnkit::testing::Pipe;
using quarnkit::testing::read_byte;
using quarnkit::testing::read_cgroup_file;
using quarnkit::testing::wait_for_event;
using quarnkit::testing::write_byte;
using quarnkit::testing::write_cgroup_file;

// The processes of a cgroup and below it; a failure to read them fails the test.
std::vector<pid_t> listed(int cgroup) {
  std::vector<pid_t> pids;
  EXPECT_EQ(cg::processes(cgroup, pids), 0) << std::strerror(errno);
  return pids;
}

class CtxsimCgroup : public CgroupTest {
 protected:
  // Starts a process in the context that reports SIGUSR1 on `report` with
  // 'c', and with `grandchild` a child of its own that reports with 'g';
  // returns once they are ready for the signal.
  void start_reporters(int context, int report, bool grandchild);
};

// What a signalled process writes to the report pipe: which one it is.
volatile char g_mark = '?';
int g_report = -1;
void report_signal(int) {
  char mark = g_mark;
  ssize_t ignored = write(g_report, &mark, 1);
  (void)ignored;
}

// Reports SIGUSR1 on `report` with `mark`, from now on.
void catch_usr1(int report, char mark) {
  g_mark = mark;
  g_report = report;
  struct sigaction action {};
  action.sa_handler = report_signal;
  sigaction(SIGUSR1, &action, nullptr);
}

[[noreturn]] void pause_forever() {
  for (;;) pause();
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Holds every unlinkat of the calling process until a supervisor lets it
// go on (seccomp user notification): returns the supervisor's listener,
// or -1.
int hold_unlinkat() {
  quarnkit::testing::OneSyscallFilter filter =
      quarnkit::testing::one_syscall_filter(SYS_unlinkat, SECCOMP_RET_USER_NOTIF);
  sock_fprog program = filter.fprog();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

void CtxsimCgroup::start_reporters(int context, int report, bool grandchild) {
  Pipe go, ready;
  pid_t pid = start_child([&] {
    if (read_byte(go.read_end.get()) != 'g') return 1;
    catch_usr1(report, 'c');
    if (grandchild && fork() == 0) catch_usr1(report, 'g');
    write_byte(ready.write_end.get(), 'r');
    pause_forever();
  });
  ASSERT_EQ(cg::move_process(context, pid), 0);
  write_byte(go.write_end.get(), 'g');
  for (int process = 0; process < (grandchild ? 2 : 1); ++process) ASSERT_EQ(read_byte(ready.read_end.get()), 'r');
}

TEST_F(CtxsimCgroup, ContextsAreMadeOpenedAndRemoved) {
  EXPECT_EQ(root_.path.front(), '/');
  EXPECT_EQ(root_.hierarchy.substr(root_.hierarchy.rfind('/')), root_.path.substr(root_.path.rfind('/')));

  OwnedFd made(cg::make_context(root_, 42));
  ASSERT_TRUE(made.valid()) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(stat((root_.path + "/42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  OwnedFd opened(cg::open_context(root_, 42));
  EXPECT_TRUE(opened.valid());
  EXPECT_EQ(cg::populated(opened.get()), 0);

  EXPECT_EQ(cg::remove_context(root_, 42), 0);
  EXPECT_EQ(cg::open_context(root_, 42), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cg::remove_context(root_, 42), -1);
  EXPECT_EQ(errno, ENOENT);

  // The host has no directory.
  EXPECT_EQ(cg::make_context(root_, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(cg::open_context(root_, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  // Opening the root again finds the same directory.
  cg::Root again;
  ASSERT_EQ(cg::open_root(root_.path, again), 0);
  EXPECT_EQ(again.hierarchy, root_.hierarchy);
  EXPECT_EQ(again.path, root_.path);
}

TEST_F(CtxsimCgroup, ARootOutsideCgroup2IsRefusedAndLeavesNothing) {
  quarnkit::testing::ScratchDir scratch;
  cg::Root root;
  EXPECT_EQ(cg::open_root(scratch / "contexts", root), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(access((scratch / "contexts").c_str(), F_OK), 0);
  EXPECT_EQ(cg::open_root(scratch / "missing/contexts", root), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CtxsimCgroup, AContextInUseIsKeptAndAnEndedOneIsMadeAnew) {
  OwnedFd context(cg::make_context(root_, 7));
  ASSERT_TRUE(context.valid());
  ASSERT_EQ(cg::set_name(context.get(), "old"), 0);
  ASSERT_EQ(cgroupkit::devices::attach_gate(context.get()), 0);
  // A cgroup a guest made below its context, holding its process.
  ASSERT_EQ(mkdirat(context.get(), "sub", 0755), 0);
  OwnedFd sub(openat(context.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipe end;
  pid_t pid = start_child([&] { return read_byte(end.read_end.get()) == 'x' ? 0 : 1; });
  ASSERT_EQ(cg::move_process(sub.get(), pid), 0);
  EXPECT_EQ(cg::populated(context.get()), 1);

  EXPECT_EQ(cg::make_context(root_, 7), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(cg::remove_context(root_, 7), -1);
  EXPECT_EQ(errno, EBUSY);
  std::string name;
  EXPECT_EQ(cg::get_name(context.get(), name), 0);
  EXPECT_EQ(name, "old");

  write_byte(end.write_end.get(), 'x');
  wait_child(pid);
  ASSERT_TRUE(wait_for_event(context.get(), "populated", false));
  ASSERT_TRUE(write_cgroup_file(context.get(), "cgroup.freeze", "1"));
  OwnedFd fresh(cg::make_context(root_, 7));
  ASSERT_TRUE(fresh.valid()) << std::strerror(errno);
  EXPECT_EQ(cg::get_name(fresh.get(), name), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_NE(faccessat(fresh.get(), "sub", F_OK, 0), 0);
  EXPECT_EQ(cgroupkit::devices::open_gate_map(fresh.get()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_cgroup_file(fresh.get(), "cgroup.freeze"), "0\n");
}

// The kernel refuses to remove a cgroup that has a child, also one made
// after the remover listed the children: a guest may make one at any
// moment. The removal lists and removes them again, a bounded number of
// times, and then answers EBUSY. The remover runs in a child whose every
// unlinkat waits for the test, which makes the cgroup "late" in the context
// just before the context's own rmdir goes on: the first time only, or
// every time.
TEST_F(CtxsimCgroup, RemovalRetriesAnRmdirRefusedForACgroupMadeMeanwhile) {
  struct Case {
    const char* name;
    bool every_time;
    int error;  // of the removal, 0 for none
  };
  const Case cases[] = {{"made during the first rmdir", false, 0}, {"made during every rmdir", true, EBUSY}};
  std::uint32_t xid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++xid;
    OwnedFd context(cg::make_context(root_, xid));
    ASSERT_TRUE(context.valid()) << std::strerror(errno);
    Pipe handed;
    pid_t pid = start_child([&] {
      int listener = hold_unlinkat();
      if (write(handed.write_end.get(), &listener, sizeof listener) != sizeof listener || listener < 0) return 255;
      return cg::remove_context(root_, xid) == 0 ? 0 : errno;
    });
    int number = -1;
    ASSERT_TRUE(quarnkit::testing::read_value(handed.read_end.get(), &number, sizeof number));
    ASSERT_GE(number, 0) << "the kernel refused the seccomp listener";
    OwnedFd remover(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(remover.valid()) << std::strerror(errno);
    OwnedFd listener(static_cast<int>(syscall(SYS_pidfd_getfd, remover.get(), number, 0)));
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);

    // The context's own rmdir is the one relative to the root's descriptor,
    // which the remover inherited; those of cgroups below it are relative
    // to the context's.
    int rmdirs = 0;
    for (;;) {
      pollfd ready[] = {{listener.get(), POLLIN, 0}, {remover.get(), POLLIN, 0}};
      ASSERT_GT(poll(ready, 2, quarnkit::testing::kPatienceMs), 0) << "the removal neither called nor ended";
      if ((ready[0].revents & POLLIN) == 0) break;  // the remover has ended
      seccomp_notif call{};
      ASSERT_EQ(ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &call), 0) << std::strerror(errno);
      if (static_cast<int>(call.data.args[0]) == root_.fd.get()) {
        // Far more rounds than a bounded removal takes.
        ASSERT_LT(++rmdirs, 100) << "the removal does not give up";
        if (rmdirs == 1 || c.every_time) {
          ASSERT_EQ(mkdirat(context.get(), "late", 0755), 0) << std::strerror(errno);
        }
      }
      seccomp_notif_resp answer{};
      answer.id = call.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ASSERT_EQ(ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer), 0) << std::strerror(errno);
    }
    int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.error) << std::strerror(WEXITSTATUS(status));
    EXPECT_GE(rmdirs, 2);
    if (c.error == 0) {
      EXPECT_EQ(cg::open_context(root_, xid), -1);
      EXPECT_EQ(errno, ENOENT);
    } else {
      // Given up on, the context is whole: empty, and removed once nobody
      // makes cgroups in it any more.
      EXPECT_EQ(cg::populated(context.get()), 0);
      EXPECT_EQ(cg::remove_context(root_, xid), 0) << std::strerror(errno);
    }
  }
}

TEST_F(CtxsimCgroup, AMovedProcessIsInTheContextOfItsCgroup) {
  OwnedFd context(cg::make_context(root_, 42));
  ASSERT_TRUE(context.valid());
  ASSERT_EQ(mkdirat(context.get(), "sub", 0755), 0);
  OwnedFd sub(openat(context.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipe end;
  pid_t pid = start_child([&] { return read_byte(end.read_end.get()) == 'x' ? 0 : 1; });

  EXPECT_EQ(cg::process_xid(root_, pid), 0);
  ASSERT_EQ(cg::move_process(context.get(), pid), 0);
  EXPECT_EQ(cg::process_xid(root_, pid), 42);
  EXPECT_EQ(listed(context.get()), std::vector<pid_t>{pid});
  ASSERT_EQ(cg::move_process(sub.get(), pid), 0);
  EXPECT_EQ(cg::process_xid(root_, pid), 42);
  EXPECT_EQ(listed(context.get()), std::vector<pid_t>{pid});
  EXPECT_EQ(listed(sub.get()), std::vector<pid_t>{pid});

  // Pid 0 in cgroup.procs would be the writer itself.
  EXPECT_EQ(cg::move_process(context.get(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(cg::process_xid(root_, getpid()), 0);
  EXPECT_EQ(listed(context.get()), std::vector<pid_t>{pid});

  write_byte(end.write_end.get(), 'x');
  wait_child(pid);
  EXPECT_EQ(cg::process_xid(root_, pid), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(cg::process_xid(root_, -1), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CtxsimCgroup, TheWaitWakesWhenTheLastProcessLeaves) {
  OwnedFd context(cg::make_context(root_, 5));
  ASSERT_TRUE(context.valid());
  Pipe go, ready, child_end, grandchild_end;
  pid_t pid = start_child([&] {
    if (read_byte(go.read_end.get()) != 'g') return 1;
    pid_t grandchild = fork();
    if (grandchild == 0) _exit(read_byte(grandchild_end.read_end.get()) == 'x' ? 0 : 1);
    if (write(ready.write_end.get(), &grandchild, sizeof grandchild) != sizeof grandchild) return 1;
    return read_byte(child_end.read_end.get()) == 'x' ? 0 : 1;
  });
  ASSERT_EQ(cg::move_process(context.get(), pid), 0);
  write_byte(go.write_end.get(), 'g');
  pid_t grandchild = 0;
  ASSERT_TRUE(quarnkit::testing::read_value(ready.read_end.get(), &grandchild, sizeof grandchild));
  EXPECT_EQ(sorted(listed(context.get())), sorted({pid, grandchild}));

  OwnedFd events(cg::open_events(context.get()));
  ASSERT_TRUE(events.valid());
  EXPECT_EQ(cg::read_populated(events.get()), 1);
  // Read through the descriptor, it wakes nobody until the next change.
  pollfd idle{events.get(), POLLPRI, 0};
  EXPECT_EQ(poll(&idle, 1, 0), 0);

  // The first process ends; the one it left behind keeps the context.
  write_byte(child_end.write_end.get(), 'x');
  wait_child(pid);
  EXPECT_EQ(cg::read_populated(events.get()), 1);
  EXPECT_EQ(cg::populated(context.get()), 1);

  write_byte(grandchild_end.write_end.get(), 'x');
  int state = 1;
  for (int wakes = 0; state == 1 && wakes < 1000; ++wakes) {
    pollfd wait{events.get(), POLLPRI, 0};
    ASSERT_EQ(poll(&wait, 1, quarnkit::testing::kPatienceMs), 1) << "no wake for the end of the last process";
    state = cg::read_populated(events.get());
  }
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(listed(context.get()).empty());
}

// Through cgroup.kill, and the way a kernel without it is served.
TEST_F(CtxsimCgroup, KillAllLeavesNoProcessOfATreeThatKeepsForking) {
  struct Way {
    const char* name;
    int (*kill)(int context);
    std::uint32_t xid;
  };
  for (const Way& way : {Way{"cgroup.kill", cg::kill_all, 9}, Way{"freeze and pidfds", cg::kill_by_signals, 10}}) {
    SCOPED_TRACE(way.name);
    OwnedFd context(cg::make_context(root_, way.xid));
    ASSERT_TRUE(context.valid());
    ASSERT_EQ(mkdirat(context.get(), "sub", 0755), 0);
    OwnedFd sub(openat(context.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const pid_t test = getpid();
    constexpr int kChains = 4;
    constexpr int kMaxLinks = 2000;
    Pipe go, ready;
    pid_t pid = start_child([&] {
      if (read_byte(go.read_end.get()) != 'g') return 1;
      // The chains' orphans come here and are reaped at once, so the chains
      // use no more pids than they hold.
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      for (int chain = 0; chain < kChains; ++chain) {
        if (fork() != 0) continue;
        // One chain lives in a cgroup below the context.
        if (chain == 0 && !write_cgroup_file(sub.get(), "cgroup.procs", "0")) _exit(1);
        write_byte(ready.write_end.get(), 'r');
        // Each link forks the next and ends: a new pid all the time. A chain
        // stops by itself once the test is gone, or after kMaxLinks links:
        // once the kill has taken the chains' reaper, every ended link stays
        // a zombie of the test's until it ends, and a kill that missed a
        // chain must not run the machine out of pids meanwhile.
        for (int link = 0; link < kMaxLinks && kill(test, 0) == 0; ++link)
          if (fork() > 0) _exit(0);
        _exit(0);
      }
      for (;;)
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) pause();
    });
    ASSERT_EQ(cg::move_process(context.get(), pid), 0);
    write_byte(go.write_end.get(), 'g');
    for (int chain = 0; chain < kChains; ++chain) ASSERT_EQ(read_byte(ready.read_end.get()), 'r');

    ASSERT_EQ(way.kill(context.get()), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_for_event(context.get(), "populated", false));
    EXPECT_TRUE(listed(context.get()).empty());
    EXPECT_EQ(cg::populated(context.get()), 0);
    int status = wait_child(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "0\n");
    EXPECT_EQ(cg::remove_context(root_, way.xid), 0);
  }
}

TEST_F(CtxsimCgroup, SignalAllReachesEveryProcessAndThaws) {
  OwnedFd context(cg::make_context(root_, 3));
  ASSERT_TRUE(context.valid());
  Pipe report;
  ASSERT_NO_FATAL_FAILURE(start_reporters(context.get(), report.write_end.get(), true));

  ASSERT_EQ(cg::signal_all(context.get(), SIGUSR1), 0) << std::strerror(errno);
  std::string marks;
  for (int i = 0; i < 2; ++i) marks.push_back(static_cast<char>(read_byte(report.read_end.get())));
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, "cg");
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "0\n");
  EXPECT_TRUE(wait_for_event(context.get(), "frozen", false));
  // The freeze mark goes with the thaw.
  EXPECT_EQ(fgetxattr(context.get(), "trusted.quarnkit.freezer", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
}

// A freeze whose marking ctxsim is gone is thawed; one whose ctxsim lives
// is its own to undo.
TEST_F(CtxsimCgroup, AFreezeIsThawedOnlyWhenItsMarkingProcessIsGone) {
  OwnedFd context(cg::make_context(root_, 14));
  ASSERT_TRUE(context.valid());
  Pipe report;
  ASSERT_NO_FATAL_FAILURE(start_reporters(context.get(), report.write_end.get(), false));

  ASSERT_EQ(cg::mark_freeze(context.get()), 0);
  ASSERT_TRUE(write_cgroup_file(context.get(), "cgroup.freeze", "1"));
  ASSERT_TRUE(wait_for_event(context.get(), "frozen", true));
  EXPECT_EQ(cg::thaw_abandoned(context.get()), 0);
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "1\n");

  // Marked again by a process that then ends, as a killed ctxsim would.
  pid_t marker = start_child([&] { return cg::mark_freeze(context.get()) == 0 ? 0 : 1; });
  ASSERT_EQ(wait_child(marker), 0);
  EXPECT_EQ(cg::thaw_abandoned(context.get()), 1);
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "0\n");
  EXPECT_TRUE(wait_for_event(context.get(), "frozen", false));
  EXPECT_EQ(fgetxattr(context.get(), "trusted.quarnkit.freezer", nullptr, 0), -1);
  EXPECT_EQ(cg::thaw_abandoned(context.get()), 0);
}

// A threaded cgroup refuses cgroup.procs; an empty one a guest makes must
// not hide the context's processes, nor one holding a process's threads.
TEST_F(CtxsimCgroup, ProcessesAreListedAndSignalledThroughThreadedCgroups) {
  OwnedFd context(cg::make_context(root_, 13));
  ASSERT_TRUE(context.valid());
  Pipe report;
  ASSERT_NO_FATAL_FAILURE(start_reporters(context.get(), report.write_end.get(), true));
  const std::vector<pid_t> both = sorted(listed(context.get()));
  ASSERT_EQ(both.size(), 2u);
  for (const char* name : {"empty", "holding"}) {
    ASSERT_EQ(mkdirat(context.get(), name, 0755), 0);
    OwnedFd threaded(openat(context.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(write_cgroup_file(threaded.get(), "cgroup.type", "threaded"));
    // A process of one thread: its only thread moves.
    if (std::string(name) == "holding") {
      ASSERT_TRUE(write_cgroup_file(threaded.get(), "cgroup.threads", std::to_string(both[1])));
    }
  }

  EXPECT_EQ(sorted(listed(context.get())), both);
  ASSERT_EQ(cg::signal_all(context.get(), SIGUSR1), 0) << std::strerror(errno);
  std::string marks;
  for (int i = 0; i < 2; ++i) marks.push_back(static_cast<char>(read_byte(report.read_end.get())));
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, "cg");
}

TEST_F(CtxsimCgroup, SignalAllLeavesAFrozenContextFrozen) {
  OwnedFd context(cg::make_context(root_, 4));
  ASSERT_TRUE(context.valid());
  Pipe report;
  ASSERT_NO_FATAL_FAILURE(start_reporters(context.get(), report.write_end.get(), false));
  ASSERT_TRUE(write_cgroup_file(context.get(), "cgroup.freeze", "1"));
  ASSERT_TRUE(wait_for_event(context.get(), "frozen", true));

  ASSERT_EQ(cg::signal_all(context.get(), SIGUSR1), 0);
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "1\n");
  // A frozen process runs no handler, so nothing can have come yet.
  pollfd nothing{report.read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll(&nothing, 1, 0), 0);
  ASSERT_TRUE(write_cgroup_file(context.get(), "cgroup.freeze", "0"));
  EXPECT_EQ(read_byte(report.read_end.get()), 'c');
}

TEST_F(CtxsimCgroup, SignalAllOnAnEmptyContextOrWithAnUnknownSignal) {
  OwnedFd context(cg::make_context(root_, 6));
  ASSERT_TRUE(context.valid());
  EXPECT_EQ(cg::signal_all(context.get(), SIGTERM), 0);
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "0\n");
  EXPECT_EQ(cg::signal_all(context.get(), 65), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_cgroup_file(context.get(), "cgroup.freeze"), "0\n");
}

TEST_F(CtxsimCgroup, NameAndFirstProcessAreKeptByTheKernel) {
  OwnedFd context(cg::make_context(root_, 11));
  ASSERT_TRUE(context.valid());
  std::string name;
  EXPECT_EQ(cg::get_name(context.get(), name), -1);
  EXPECT_EQ(errno, ENODATA);
  pid_t pid = 0;
  std::uint64_t start = 0;
  EXPECT_EQ(cg::get_first_process(context.get(), pid, start), -1);
  EXPECT_EQ(errno, ENODATA);

  for (const std::string& given : {std::string("web"), std::string(255, 'n'), std::string("with blank\tand \xc3\xa9"),
                                   std::string("")}) {
    ASSERT_EQ(cg::set_name(context.get(), given), 0);
    // A later ctxsim, with a descriptor of its own, reads what was set.
    OwnedFd later(cg::open_context(root_, 11));
    ASSERT_EQ(cg::get_name(later.get(), name), 0);
    EXPECT_EQ(name, given);
  }

  struct First {
    pid_t pid;
    std::uint64_t start;
  };
  for (const First& given : {First{1234, 987654321}, First{INT_MAX, UINT64_MAX}, First{1, 0}}) {
    ASSERT_EQ(cg::set_first_process(context.get(), given.pid, given.start), 0);
    OwnedFd later(cg::open_context(root_, 11));
    ASSERT_EQ(cg::get_first_process(later.get(), pid, start), 0);
    EXPECT_EQ(pid, given.pid);
    EXPECT_EQ(start, given.start);
  }
  EXPECT_EQ(cg::set_first_process(context.get(), 0, 5), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
