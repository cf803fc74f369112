// SPDX-License-Identifier: ISC
// ctxsim acts as root for every caller it serves: nothing a guest or
// another local user controls may stall it, and a call whose caller has
// gone has no effect. Steps are ordered by events (a pipe, a file written
// last, a process's exit), never by timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/ctxsim/guest_fixture.h"
#include "tests/ctxsim/stalling_fs_client.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"

namespace {

namespace qt = quarnkit::testing;
using namespace quarnkit::testing::guests;

constexpr uid_t kLocalUser = 4242;

// A process of another user that holds an exclusive lock on `path` until
// the test ends (its pipe closes); -1 when the lock could not be taken.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char byte = 'n';
      if (setgid(kLocalUser) == 0 && setuid(kLocalUser) == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0) byte = 'y';
      }
      (void)!write(ready[1], &byte, 1);
      (void)!read(hold[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char byte = 'n';
    held_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~ForeignLock() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

TEST(Hostile, ALockALocalUserHoldsOnTheRootStallsNoCtxsim) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  // ctxsim makes its root readable by everyone, so any user can lock it.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  ForeignLock lock(root.path());
  ASSERT_TRUE(lock.held());
  qt::RunOutcome outcome = run_script(
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 42 -- \"$P\" task 0\n", root.path(), dir.path());
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, "task 42\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

}  // namespace

// A caller killed while ctxsim read its record, looked up its context, or
// waited right before acting: its pid may be another process's by then,
// so the call must change nothing. A ctxsim told to kill every caller at
// one of those steps asks a second ctxsim's context 7 to be killed.
TEST(Hostile, ACallWhoseCallerHasGoneHasNoEffect) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  for (const char* step : {"record", "lookup", "effect"}) {
    SCOPED_TRACE(step);
    dir.clear();
    dir.write_file("scenario", std::string("backend cgroup\ncaller-dies-at ") + step + "\n");
    ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "done").c_str(), 0600), 0);
    const std::string script =
        "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 7 -- /bin/sh -c "
        "'echo $$ >$D/pid7; echo >$D/up; read l <$D/done' &\n"
        "read l <\"$D/up\"\n"
        "\"$S\" --scenario \"$D/scenario\" --cgroup-root \"$R\" -- \"$P\" signal 7 0 9\n"
        "kill -0 \"$(cat \"$D/pid7\")\" && echo 'context 7 lives'\n"
        "\"$S\" --scenario \"$D/scenario\" --cgroup-root \"$R\" -- /bin/sh -c "
        "'\"$S\" enter 42 -- true; test -d \"$R/42\" || echo \"context 42 never made\"'\n"
        // Opened for reading too, so the word never waits for a reader.
        "exec 6<>\"$D/done\"; echo >&6; wait\n";
    qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
    EXPECT_EQ(outcome.out, "context 7 lives\ncontext 42 never made\n") << outcome.err;
  }
  EXPECT_TRUE(root.empty_of_contexts());
}

// A guest that signals its own context is among the processes signalled.
// Signalled (or frozen) while its call waited, it would take the call as
// interrupted and make it again, for ever: it gets its answer first, then
// the signal, as do the context's other processes.
TEST(Hostile, AGuestSignallingItsOwnContextGetsOneAnswerAndTheSignal) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  for (const char* backend : {"--context 42,ends=empty", "--backend cgroup --cgroup-root \"$R\""}) {
    SCOPED_TRACE(backend);
    dir.clear();
    const std::string script =
        std::string("\"$S\" ") + backend + " -- \"$S\" enter 42 -- /bin/sh -c "
        "'\"$P\" catch 28 pid await-signal >$D/other & "
        "until grep -q pid $D/other; do sleep 0.01; done; "
        "\"$P\" catch 28 signal 42 0 28 await-signal; wait; grep caught $D/other'\n";
    qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
    // The other process has its handler before the signal is asked for.
    EXPECT_EQ(outcome.out, "signal 0\ncaught 28\ncaught 28\n") << outcome.err;
  }
  EXPECT_TRUE(root.empty_of_contexts());
}

// A command holds only its standard descriptors, however it starts: one of
// ctxsim's in its hands (the listener above all) would let it answer or
// stall calls. The bind has the command's side open directories and lock
// its mount point first, the log is open throughout; the shell lists its own descriptors from a child.
TEST(Hostile, ACommandHoldsNoneOfCtxsimsDescriptors) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  const std::string list = "/bin/sh -c " + in_single_quotes("ls /proc/$$/fd; :");
  for (const char* backend : {"--context 42", "--backend cgroup --cgroup-root \"$R\""}) {
    for (const std::string& command : {list, "\"$S\" enter 42 -- " + list}) {
      SCOPED_TRACE(std::string(backend) + " " + command);
      dir.clear();
      const std::string script = std::string("mkdir \"$D/source\" && \"$S\" ") + backend +
                                 " --log \"$D/calls.log\" --bind \"$D/source:$D/made/point\" -- " + command + "\n";
      qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
      EXPECT_EQ(outcome.out, "0\n1\n2\n") << outcome.err;
      EXPECT_EQ(outcome.exit_status, 0);
    }
  }
  EXPECT_TRUE(root.empty_of_contexts());
}

// The script runs beside the test, which marks the moment the file server
// holds a read (the file "go" in the scratch directory). Once the script
// has written "done", the page comes: a thread of ctxsim's still reading it
// would keep ctxsim from ending until then.
qt::RunOutcome run_once_stalled(qt::StallingFs& fs, const std::string& script, const CgroupRoot& root,
                                const qt::ScratchDir& dir) {
  qt::RunOutcome outcome;
  std::thread runner([&] { outcome = run_script(script, root.path(), dir.path()); });
  bool stalled = fs.wait_stalled();
  dir.write_file("go", "");
  EXPECT_TRUE(qt::eventually([&] { return qt::exists(dir / "done"); }));
  fs.release();
  runner.join();
  EXPECT_TRUE(stalled);
  return outcome;
}

const std::string kAwaitGo = "until [ -e \"$D/go\" ]; do sleep 0.01; done; ";

// A guest's record on a page its own file server never delivers: the host's
// call made meanwhile is answered, and the stalled call fails with EFAULT
// when its time is up (the page comes only after the test). The guest
// itself can do little until the page comes (reading its memory holds its
// memory map), so its answer is read from ctxsim's log.
TEST(Hostile, ARecordOnAStalledPageHoldsBackOnlyItsOwnCall) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  if (std::string why = qt::StallingFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* backend : {"--context 42,ends=never", "--backend cgroup --cgroup-root \"$R\""}) {
    SCOPED_TRACE(backend);
    qt::StallingFs fs;
    qt::ScratchDir dir;
    const std::string script =
        std::string("\"$S\" --log \"$D/calls.log\" ") + backend + " -- /bin/sh -c " +
        in_single_quotes("\"$P\" mapped " + fs.page() + " raw 0x0c010000 42 mapped >/dev/null & " + kAwaitGo +
                         "\"$P\" version; until grep -q EFAULT \"$D/calls.log\"; do sleep 0.01; done; "
                         "grep -o \"\\\"op\\\":\\\"signal_ctx.*\" \"$D/calls.log\"; touch \"$D/done\"") + "\n";
    qt::RunOutcome outcome = run_once_stalled(fs, script, root, dir);
    EXPECT_EQ(outcome.out,
              "version 131845\n"
              R"("op":"signal_ctx","cmd":"0x0c010000","id":42,"result":-1,"errno":"EFAULT"})" "\n")
        << outcome.err;
  }
}

// A guest process held in the kernel keeps its context from freezing: a
// signal for the whole context waits for the freeze, and gives up after
// its limit, while every other call is answered meanwhile.
TEST(Hostile, AContextThatCannotFreezeHoldsBackOnlyTheSignalsCall) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  if (std::string why = qt::StallingFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  qt::StallingFs fs;
  qt::ScratchDir dir;
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 42 -- cat " + fs.page() + " >/dev/null 2>&1 &\n" +
      kAwaitGo + "\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c " +
      in_single_quotes("\"$P\" signal 42 0 1 >\"$D/signal\" & s=$!; "
                       "until grep -q \"^236 0xc010000 \" /proc/$s/syscall 2>/dev/null; do sleep 0.01; done; "
                       "\"$P\" version; wait $s; cat \"$D/signal\"; touch \"$D/done\"") + "\n";
  qt::RunOutcome outcome = run_once_stalled(fs, script, root, dir);
  EXPECT_EQ(outcome.out, "version 131845\nsignal -1 ETIMEDOUT\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

// A guest whose pages never come may stall its own context's share of
// ctxsim's memory reads and writes, never the host's or another guest's.
// Context 42's share is lowered to two; two of its calls and two of the
// host's have their records on the stalled page. Once all four have failed
// with EFAULT (their reads still wait in the servant, so they still count),
// one more memory call of context 42 answers EAGAIN at once, while the
// host's, beyond the share of any context, and context 43's are answered.
// Each stalled caller maps the page before any of them calls: an open of
// the file waits for the page as well once a read of it is held. Last, the
// command waits for context 42's end (its stalled callers end once the page
// comes), so that ctxsim has seen it end, and removed it, before it leaves.
TEST(Hostile, AGuestStallingItsShareOfMemoryCallsHoldsBackOnlyItsOwnContext) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  if (std::string why = qt::StallingFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* backend : {"--context 42 --context 43", "--backend cgroup --cgroup-root \"$R\""}) {
    SCOPED_TRACE(backend);
    qt::StallingFs fs;
    qt::ScratchDir dir;
    dir.write_file("scenario", "memory-jobs-per-context 2\n");
    const std::string stall =
        "\"$P\" catch 10 mapped " + fs.page() + " pid await-signal raw 0x0c010000 42 mapped >\"$D/$c\" & ";
    // The first process's pid in the answer's record varies.
    const std::string xid_only = " | sed 's/^\\(info-record [0-9]*\\) .*/\\1/'; ";
    const std::string script =
        std::string("\"$S\" --scenario \"$D/scenario\" --log \"$D/calls.log\" ") + backend + " -- /bin/sh -c " +
        in_single_quotes("for c in host1 host2; do " + stall + "done; "
                         "for c in guest1 guest2; do \"$S\" enter 42 -- " + stall + "done; "
                         "for c in host1 host2 guest1 guest2; do "
                         "until grep -q pid \"$D/$c\" 2>/dev/null; do sleep 0.01; done; done; "
                         "kill -USR1 $(cd \"$D\" && sed -n \"s/^pid //p\" host1 host2 guest1 guest2); "
                         "until [ \"$(grep -c EFAULT \"$D/calls.log\")\" = 4 ]; do sleep 0.01; done; "
                         "\"$S\" enter 42 -- \"$P\" info 42; \"$P\" info 42" + xid_only +
                         "\"$S\" enter 43 -- \"$P\" info 43" + xid_only +
                         "touch \"$D/done\"; \"$P\" wait 42 >/dev/null") + "\n";
    qt::RunOutcome outcome = run_once_stalled(fs, script, root, dir);
    EXPECT_EQ(outcome.out, "info -1 EAGAIN\ninfo 0\ninfo-record 42\ninfo 0\ninfo-record 43\n") << outcome.err;
  }
  EXPECT_TRUE(root.empty_of_contexts());
}
