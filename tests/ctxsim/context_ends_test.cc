// SPDX-License-Identifier: ISC
// A context's end on the cgroup backend, as every ctxsim on its root sees
// it: waits made while it lived answer its end however late a ctxsim takes
// them, and an ended context goes whether or not anyone waits. Steps are
// ordered by events (a FIFO read, /proc/PID/syscall showing the call,
// cgroup.events, a directory gone), never by timing; a ctxsim is held back
// from taking calls by stopping it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/ctxsim/guest_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

namespace qt = quarnkit::testing;
using namespace quarnkit::testing::guests;

// Starts $1 endwatch waits for context 42 under the running ctxsim, each
// with its status line in $D/status/$2-N, their pids in $D/pids.
const std::string kWaiters =
    "i=0; while [ $i -lt $1 ]; do "
    "\"$ENDWATCH\" --status-fd 3 42 3>$D/status/$2-$i & echo $! >>$D/pids; i=$((i+1)); done; ";

// Until each listed process is blocked in the wait call.
const std::string kUntilAllWait =
    "for p in $(cat \"$D/pids\"); do "
    "until grep -q '^236 0x30630000 ' /proc/$p/syscall 2>/dev/null; do sleep 0.01; done; done\n";

// 1,000 waits for context 42, half with the ctxsim that runs its guest and
// half with a second one, all made while 42 lives and none taken by either
// ctxsim (both stopped) when it ends. The first is let go while 42's empty
// directory is still there, the second once the first has removed it. A
// wait made after the end, and seen, still answers ESRCH.
TEST(ContextEnds, WaitsMadeWhileTheContextLivedAnswerItsEndHoweverLateTaken) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  dir.make_dir("status");
  for (const char* fifo : {"up", "stop", "go-a", "go-b", "started", "b-up"})
    ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
  const std::string first =
      "\"$S\" enter 42 -- /bin/sh -c \"echo >$D/up; read l <$D/stop\" &\n"
      "read l <$D/go-a; set -- 500 a; " + kWaiters + "echo >$D/started; wait\n";
  const std::string second =
      "echo >$D/b-up; read l <$D/go-b; set -- 500 b; " + kWaiters + "echo >$D/started; wait\n"
      "\"$ENDWATCH\" --status-fd 1 42\n";
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c " + in_single_quotes(first) + " & a=$!\n"
      "read l <\"$D/up\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c " + in_single_quotes(second) + " & b=$!\n"
      "read l <\"$D/b-up\"\n"
      "kill -STOP $a $b\n"
      "exec 5<>\"$D/started\"; echo >\"$D/go-a\"; echo >\"$D/go-b\"; read l <&5; read l <&5\n" +
      kUntilAllWait +
      "echo >\"$D/stop\"\n"
      "until grep -q '^populated 0' \"$R/42/cgroup.events\"; do sleep 0.01; done\n"
      "kill -CONT $a\n"
      "until [ ! -d \"$R/42\" ]; do sleep 0.01; done\n"
      "kill -CONT $b\n"
      "wait\n"
      "cat \"$D\"/status/* | sort | uniq -c | sed 's/^ *//'\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$ENDWATCH\" --status-fd 1 42\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out, "ERROR 3\n1000 FINISHED 0\nERROR 3\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

// The guest's last process is a daemon that ends while nobody waits: its
// context goes while its ctxsim still runs, 20 times of 20 (each checked
// for at most 10 seconds, far beyond any machine's delay).
TEST(ContextEnds, AContextWhoseLastDaemonEndsGoesWhileItsCtxsimRuns) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "stop").c_str(), 0600), 0);
  const std::string inner =
      "i=0; while [ $i -lt 20 ]; do\n"
      "  \"$S\" enter 42 -- /bin/sh -c \"setsid /bin/sh -c \\\"read l <$D/stop\\\" </dev/null >/dev/null 2>&1 &\"\n"
      "  echo >$D/stop\n"
      "  n=0; while [ -d $R/42 ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
      "  if [ -d $R/42 ]; then echo \"left in round $i\"; break; fi\n"
      "  i=$((i+1))\n"
      "done; echo \"$i rounds\"\n";
  qt::RunOutcome outcome = run_script(
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c " + in_single_quotes(inner) + "\n", root.path(),
      dir.path());
  EXPECT_EQ(outcome.out, "20 rounds\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

// A ctxsim killed with SIGKILL tidies nothing: its context 42, ended after
// it went, stays until a ctxsim on the root runs, which removes it when it
// starts, before its command runs; so does 43, an empty directory as a
// ctxsim killed while making a context leaves it.
TEST(ContextEnds, ANewCtxsimRemovesTheContextsItFindsEndedWhenItStarts) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  for (const char* fifo : {"up", "stop", "done"}) ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
  const std::string first =
      "\"$S\" enter 42 -- /bin/sh -c \"setsid /bin/sh -c \\\"read l <$D/stop\\\" </dev/null >/dev/null 2>&1 &\"\n"
      "echo >$D/up; read l <$D/done\n";
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c " + in_single_quotes(first) + " & a=$!\n"
      "read l <\"$D/up\"\n"
      "kill -KILL $a; wait $a\n"
      "echo >\"$D/stop\"\n"
      "until grep -q '^populated 0' \"$R/42/cgroup.events\"; do sleep 0.01; done\n"
      "mkdir \"$R/43\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c "
      "'for x in 42 43; do if [ -d \"$R/$x\" ]; then echo $x left; else echo $x removed; fi; done'\n"
      "echo >\"$D/done\"\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out, "42 removed\n43 removed\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

}  // namespace
