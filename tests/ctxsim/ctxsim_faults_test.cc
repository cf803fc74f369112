// SPDX-License-Identifier: ISC
// ctxsim where its surroundings are hostile or broken: closed standard
// descriptors, no /proc, interrupting signals, a log that cannot be written,
// a scenario file without end. Steps are ordered by events (a file
// appearing, a signal arriving), never by timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;

std::string ctxsim_path() { return qt::program_path("ctxsim"); }
std::string probe_path() { return qt::test_program_path("ctxsim-probe"); }

TEST(CtxsimFaults, ClosedStandardDescriptorsLeaveTheDetachedCopyItsListener) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  // Started without 0 and 1, the listener took one of them, and the detached
  // copy put "/dev/null" over it: the processes left behind lost their
  // answers and died of SIGSEGV in exit.
  qt::ProgramRun run = qt::ctxsim_run(
      {"--xid", "42", "--", "/bin/sh", "-c",
       "(until [ -e \"$0/go\" ]; do sleep 0.01; done; \"$1\" task 0 >\"$0/out.tmp\"; echo $? >>\"$0/out.tmp\"; "
       "mv \"$0/out.tmp\" \"$0/out\") </dev/null >/dev/null 2>&1 & exit 4",
       dir.path(), probe_path()});
  run.stdin_closed = true;
  run.stdout_closed = true;
  qt::RunOutcome outcome = qt::run_program(run);
  EXPECT_EQ(outcome.exit_status, 4) << outcome.err;
  dir.write_file("go", "");
  // The file that a process left behind by ctxsim writes last.
  ASSERT_TRUE(qt::eventually([&] { return qt::exists(dir / "out"); }));
  EXPECT_EQ(dir.read_file("out"), "task 42\n0\n");
}

TEST(CtxsimFaults, ACallerItCannotPlaceIsAnswered) {
  REQUIRE_SIM();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1)";
  qt::ScratchDir dir;
  dir.make_dir("bound");
  // ctxsim runs in a mount namespace of its own, from which /proc is taken
  // away once the command (in the private namespace a bind gives it, where
  // /proc stays) is ready: the caller cannot be found, and still gets its
  // answer instead of blocking for ever.
  dir.write_file("outer.sh",
                 "D=$1\n"
                 "\"$2\" --bind \"$D/bound:$D/bound\" --log \"$D/calls.log\" -- /bin/sh -c "
                 "'touch \"$0/ready\"; until [ -e \"$0/go\" ]; do sleep 0.01; done; exec \"$1\" version' "
                 "\"$D\" \"$3\" & c=$!\n"
                 "until [ -e \"$D/ready\" ]; do sleep 0.01; done\n"
                 "umount -l /proc || exit 99\n"
                 "touch \"$D/go\"\n"
                 "wait $c\n");
  qt::ProgramRun run;
  run.path = "/usr/bin/unshare";
  run.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", dir / "outer.sh", dir.path(),
              ctxsim_path(), probe_path()};
  // The leak check of a sanitized build reads /proc at exit.
  run.env = qt::environment_for_confined_program();
  run.timeout_ms = 30000;
  qt::RunOutcome outcome = qt::run_program(run);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "version -1 ENOSYS\n");
  std::string log = dir.read_file("calls.log");
  EXPECT_NE(log.find(R"("op":"kernel_version","cmd":"0x00000000","id":63,"result":-1,"errno":"ENOSYS"})"),
            std::string::npos)
      << log;
}

TEST(CtxsimFaults, AProcOfAnotherPidNamespaceIsNeverRead) {
  REQUIRE_SIM();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1)";
  // ctxsim in a pid namespace of its own, under the /proc of the one
  // outside: the numbers it sees there name other processes. Read there,
  // the caller in context 42 was placed in the host context, and a signal
  // to context 42 reached whoever had the caller's number outside.
  qt::ProgramRun run;
  run.path = "/usr/bin/unshare";
  run.argv = {"unshare", "--pid", "--fork", ctxsim_path(), "--context", "42,ends=never", "--xid", "42", "--",
              probe_path(), "task", "0", "signal", "42", "0", "0", "version"};
  run.env = qt::environment_for_confined_program();
  qt::RunOutcome outcome = qt::run_program(run);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "task -1 ENOSYS\nsignal -1 ENOSYS\nversion -1 ENOSYS\n");
}

TEST(CtxsimFaults, InterruptAndQuitGoOnToTheCommand) {
  REQUIRE_SIM();
  for (const char* name : {"INT", "QUIT"}) {
    SCOPED_TRACE(name);
    // The command signals ctxsim, its parent, and waits to receive it back.
    const std::string trap = std::string("trap 'kill $s; echo got ") + name + "; exit 3' " + name + "\n";
    qt::RunOutcome outcome = qt::run_program(
        qt::ctxsim_run({"--", "/bin/sh", "-c",
                    trap + "sleep 60 </dev/null >/dev/null 2>&1 & s=$!\nkill -" + name + " $PPID\nwait $s\n"}));
    EXPECT_EQ(outcome.term_signal, 0);
    EXPECT_EQ(outcome.exit_status, 3) << outcome.err;
    EXPECT_EQ(outcome.out, std::string("got ") + name + "\n");
  }
}

TEST(CtxsimFaults, LogLinesStayJsonAndALostOneIsReported) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  // A path too long to read is logged as null, as a missing one is.
  const std::string long_path = "/" + std::string(5000, 'a');
  qt::RunOutcome outcome = qt::run_program(qt::ctxsim_run(
      {"--log", dir / "calls.log", "--", probe_path(), "pid", "map", "0", long_path, "/dev/null", "0"}));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = outcome.out.substr(4, outcome.out.find('\n') - 4);
  EXPECT_EQ(dir.read_file("calls.log"),
            "{\"pid\":" + pid +
                R"(,"op":"set_mapping","cmd":"0x06010000","id":0,"device":null,"result":-1,"errno":"ENAMETOOLONG"})"
                "\n");

  // Every call is still answered; the failure is reported once and makes
  // ctxsim's own status.
  outcome = qt::run_program(qt::ctxsim_run({"--log", "/dev/full", "--", probe_path(), "version", "config"}));
  EXPECT_EQ(outcome.out, "version 131845\nconfig 1024\n");
  EXPECT_EQ(outcome.err, "ctxsim: write(\"/dev/full\"): No space left on device\n");
  EXPECT_EQ(outcome.exit_status, 125);
}

TEST(CtxsimFaults, AScenarioFileHoldsAtMostOneMebibyte) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const std::size_t limit = 1 << 20;
  dir.write_file("full", "kernel-config 7\n#" + std::string(limit - 18, '.') + "\n");
  qt::RunOutcome outcome = qt::run_program(qt::ctxsim_run({"--scenario", dir / "full", probe_path(), "config"}));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "config 7\n");

  struct Case {
    const char* behaviour;
    std::string path;
  };
  dir.write_file("over", dir.read_file("full") + "\n");
  const Case cases[] = {{"one byte more", dir / "over"}, {"a file without end", "/dev/zero"}};
  for (const Case& c : cases) {
    outcome = qt::run_program(qt::ctxsim_run({"--scenario", c.path, probe_path(), "config"}));
    EXPECT_EQ(outcome.exit_status, 125) << c.behaviour;
    EXPECT_EQ(outcome.out, "") << c.behaviour;
    EXPECT_EQ(outcome.err, "ctxsim: " + c.path + ": larger than 1048576 bytes, the most a scenario file may hold\n")
        << c.behaviour;
  }
}

}  // namespace
