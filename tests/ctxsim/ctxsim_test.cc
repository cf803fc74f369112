// SPDX-License-Identifier: ISC
// ctxsim end to end: the test client ctxsim-probe sends context calls under
// the simulator and prints the answers; scripts order their steps by events
// (a file appearing, a waiter blocked in the call), never by timing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;
using qt::exists;


long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string ctxsim_path() { return qt::program_path("ctxsim"); }
std::string probe_path() { return qt::test_program_path("ctxsim-probe"); }

qt::RunOutcome run_ctxsim(const std::vector<std::string>& args) { return qt::run_program(qt::ctxsim_run(args)); }

// ctxsim OPTIONS -- ctxsim-probe STEPS
qt::RunOutcome run_probe(std::vector<std::string> options, const std::vector<std::string>& steps) {
  options.push_back("--");
  options.push_back(probe_path());
  options.insert(options.end(), steps.begin(), steps.end());
  return run_ctxsim(options);
}

// Every script starts with C (ctxsim), P (the probe) and D (its scratch
// directory) set, `blocked PID`, which returns once that process sits in
// the context call (or has already finished), and `appears FILE`.
const std::string kScriptHead =
    "C=$1 P=$2 D=$3\n"
    "blocked() {\n"
    "  until grep -qs '^236 ' /proc/$1/syscall || grep -qs '^State:.Z' /proc/$1/status; do sleep 0.01; done\n"
    "}\n"
    "appears() { until [ -e \"$1\" ]; do sleep 0.01; done; }\n";

// ctxsim OPTIONS -- /bin/sh SCRIPT C P D
qt::RunOutcome run_script(const qt::ScratchDir& dir, std::vector<std::string> options, const std::string& script) {
  dir.write_file("script.sh", kScriptHead + script);
  options.insert(options.end(), {"--", "/bin/sh", dir / "script.sh", ctxsim_path(), probe_path(), dir.path()});
  return run_ctxsim(options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The pid the probe printed with its "pid" step.
std::string printed_pid(const std::string& out) {
  for (const std::string& line : lines_of(out))
    if (line.rfind("pid ", 0) == 0) return line.substr(4);
  return "?";
}

TEST(Ctxsim, CommandLine) {
  const std::string help = qt::with_build_settings(qt::test_data("ctxsim/help.expected"));
  qt::ScratchDir dir;
  const std::string missing = dir / "missing/scenario";
  const std::string no_command = "ctxsim: no command given; try '--help' for more information\n";
  // The help spells the program's name itself, whatever argv[0] is.
  qt::expect_cli_cases("ctxsim", qt::startup_cases({"ctxsim", [&help](const std::string&) { return help; },
                                                    "runs a command on a simulated context kernel", no_command, 125}));
  qt::expect_cli_cases("ctxsim", {
      {"an unknown option", {"ctxsim", "--bogus", "true"}, "",
       "ctxsim: unrecognized option '--bogus'\nTry 'ctxsim --help' for more information.\n", 125},
      {"a missing option argument", {"ctxsim", "--context"}, "",
       "ctxsim: option '--context' requires an argument\nTry 'ctxsim --help' for more information.\n", 125},
      {"no command", {"ctxsim", "--xid", "3"}, "", no_command, 125},
      {"a bad context", {"ctxsim", "--context", "7,ends=soon", "true"}, "",
       "ctxsim: --context: ends must be empty, never, waited or after:SECONDS, not 'soon'\n", 125},
      {"a name of 65 bytes", {"ctxsim", "--context", "7,name=" + std::string(65, 'n'), "true"}, "",
       "ctxsim: --context: name longer than 64 bytes\n", 125},
      {"a bad error name", {"ctxsim", "--fail", "get_ctx_info=ESOMETHING", "true"}, "",
       "ctxsim: --fail: unknown error 'ESOMETHING'\n", 125},
      {"a scenario file that does not exist", {"ctxsim", "--scenario", missing, "true"}, "",
       "ctxsim: open(\"" + missing + "\"): No such file or directory\n", 125},
      {"enter without a command", {"ctxsim", "enter", "42", "--"}, "",
       "ctxsim: enter needs a command; try '--help' for more information\n", 125},
      {"enter with a bad id", {"ctxsim", "enter", "4x", "true"}, "", "ctxsim: bad context id '4x'\n", 125},
      {"enter on a kernel without the extension", {"ctxsim", "enter", "5", "true"}, "",
       "ctxsim: enter works only inside a tree that ctxsim runs (this kernel has no context extension)\n", 125},
  });
}

TEST(Ctxsim, ExitStatusIsTheCommands) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  dir.write_file("not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* behaviour;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"the command's own status", {"/bin/sh", "-c", "exit 3"}, 3, ""},
      {"success", {"--", "/bin/true"}, 0, ""},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 128 + 9, ""},
      // Orphans come to ctxsim, which reaps them and reports the command's
      // status alone.
      {"an orphan that ended before the command", {"/bin/sh", "-c", "(/bin/true &); wait; exit 3"}, 3, ""},
      {"killed by a signal, leaving an orphan", {"/bin/sh", "-c", "(/bin/true &); kill -9 $$"}, 128 + 9, ""},
      {"not found", {dir / "missing/command"}, 127,
       "ctxsim: " + (dir / "missing/command") + ": No such file or directory\n"},
      {"not executable", {dir / "not-executable"}, 126,
       "ctxsim: " + (dir / "not-executable") + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    qt::RunOutcome outcome = run_ctxsim(c.args);
    EXPECT_EQ(outcome.exit_status, c.status) << c.behaviour;
    EXPECT_EQ(outcome.err, c.err) << c.behaviour;
  }
}

TEST(Ctxsim, AnswersFromTheScenario) {
  REQUIRE_SIM();
  const std::string name64(64, 'n');
  struct Case {
    const char* behaviour;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"default version and configuration", {}, {"version", "config"}, "version 131845\nconfig 1024\n"},
      {"configured version and configuration",
       {"--kernel-version", "0x10011", "--kernel-config", "0x10000000"},
       {"version", "config"},
       "version 65553\nconfig 268435456\n"},
      {"a configuration word with bit 31 comes back as a negative int",
       {"--kernel-config", "0x80000400"}, {"config"}, "config -2147482624\n"},
      {"no extension: every call fails with ENOSYS",
       {"--no-extension", "--context", "42,ends=never"},
       {"version", "config", "task", "0", "info", "42", "wait", "42", "migrate", "42"},
       "version -1 ENOSYS\nconfig -1 ENOSYS\ntask -1 ENOSYS\ninfo -1 ENOSYS\nwait -1 ENOSYS\n"
       "migrate -1 ENOSYS\n"},
      {"a failing version query leaves the rest alone",
       {"--fail-version", "EPERM"}, {"version", "version", "config"},
       "version -1 EPERM\nversion -1 EPERM\nconfig 1024\n"},
      {"an injected failure with a count",
       {"--fail", "get_task_xid=EAGAIN,count=2"}, {"task", "0", "task", "0", "task", "0"},
       "task -1 EAGAIN\ntask -1 EAGAIN\ntask 0\n"},
      {"failures are tried in order, spent ones skipped",
       {"--fail", "0x2e010000=EINTR,count=1", "--fail", "get_task_xid=EPERM,count=1"},
       {"task", "0", "task", "0", "task", "0"},
       "task -1 EINTR\ntask -1 EPERM\ntask 0\n"},
      {"an injected failure comes before the command's own answer",
       {"--fail", "get_ctx_info=EIO", "--fail", "0x99=EBUSY"},
       {"info", "1", "info", "7", "raw", "0x99", "0", "0"},
       "info -1 EIO\ninfo -1 EIO\nraw -1 EBUSY\n"},
      {"an injected failure by command word hits only that form",
       {"--fail", "0x0b010001=ENOSYS"}, {"migrate", "5", "migrate-old", "6", "task", "0"},
       "migrate -1 ENOSYS\nmigrate-old 0\ntask 6\n"},
      {"a name of 64 bytes arrives whole, NUL-terminated",
       {"--context", "42,name=" + name64}, {"name", "42"}, "name 0\nname-text " + name64 + "|\n"},
      {"an unnamed context answers as a kernel without names", {"--context", "42"}, {"name", "42"},
       "name -1 ENOSYS\n"},
      {"a context that does not exist",
       {}, {"name", "7", "info", "7", "signal", "7", "0", "9", "wait", "7"},
       "name -1 ESRCH\ninfo -1 ESRCH\nsignal -1 ESRCH\nwait -1 ESRCH\n"},
      {"contexts 0 and 1 always exist", {}, {"info", "1", "name", "0"},
       "info 0\ninfo-record 1 -1\nname 0\nname-text |\n"},
      {"the start context, declared implicitly",
       {"--xid", "42"}, {"task", "0", "name", "42"}, "task 42\nname -1 ENOSYS\n"},
      {"the first process of a context", {"--xid", "0x2a"}, {"info", "42", "pid"}, ""},  // checked below
      {"a process outside the tree is in the host context", {}, {"task", "1"}, "task 0\n"},
      {"a process that does not exist", {}, {"task", "0x7fffffff", "task", "0xffffffff"},
       "task -1 ESRCH\ntask -1 ESRCH\n"},
      {"migrate, with and without record; once inside, no way to another context",
       {}, {"migrate-old", "7", "task", "0", "migrate", "42", "task", "0"},
       "migrate-old 0\ntask 7\nmigrate -1 EPERM\ntask 7\n"},
      {"unknown command words", {}, {"raw", "0x00000001", "0", "0", "raw", "0x2e010001", "0", "0"},
       "raw -1 ENOSYS\nraw -1 ENOSYS\n"},
      {"bad record pointers fail with EFAULT",
       {"--context", "42,ends=never"},
       {"raw", "0x02020000", "42", "0", "raw", "0x2e050000", "42", "8", "raw", "0x06010000", "42", "0",
        "raw", "0x0c010000", "42", "0xffffffffffff0000", "raw", "0x30630000", "42", "0",
        "raw", "0x34020000", "42", "0", "raw", "0x0b010001", "42", "0"},
       "raw -1 EFAULT\nraw -1 EFAULT\nraw -1 EFAULT\nraw -1 EFAULT\nraw -1 EFAULT\nraw -1 EFAULT\n"
       "raw -1 EFAULT\n"},
      {"mapping and flag calls succeed", {}, {"map", "42", "/dev/null", "-", "3", "unmap", "42", "-", "-", "0",
                                              "cflags", "42", "0", "0x100000000"},
       "map 0\nunmap 0\ncflags 0\n"},
      {"signal selectors other than 0 and 1", {"--context", "42,ends=never"},
       {"signal", "42", "2", "0", "signal", "42", "0", "-1"}, "signal -1 EINVAL\nsignal -1 EINVAL\n"},
  };
  for (const Case& c : cases) {
    qt::RunOutcome outcome = run_probe(c.options, c.steps);
    EXPECT_EQ(outcome.exit_status, 0) << c.behaviour << "\n" << outcome.err;
    if (c.expected.empty()) {
      // The command itself is the first process of its start context.
      const std::string pid = printed_pid(outcome.out);
      EXPECT_EQ(outcome.out, "info 0\ninfo-record 42 " + pid + "\npid " + pid + "\n") << c.behaviour;
    } else {
      EXPECT_EQ(outcome.out, c.expected) << c.behaviour;
    }
  }
}

TEST(Ctxsim, LogsEveryCall) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const std::string log = dir / "calls.log";
  dir.write_file("calls.log", "an earlier line\n");
  const std::string odd_path = std::string("/dev/a\"b\\c\nd");
  qt::RunOutcome outcome = run_probe(
      {"--log", log, "--context", "42,name=web \"1\",ends=never", "--fail", "get_ctx_info=ESRCH,count=1"},
      {"pid", "version", "name", "42", "map", "42", odd_path, "/dev/zero", "0x13", "unmap", "42", "-", "-", "0",
       "migrate", "42", "migrate-old", "42", "signal", "42", "1", "0", "cflags", "42", "0", "0x100000000",
       "info", "42", "info", "42", "task", "0", "raw", "0xdeadbeef", "7", "0", "raw", "0x02020000", "42", "0"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = printed_pid(outcome.out);
  const std::string head = "{\"pid\":" + pid + ",";
  const std::vector<std::string> expected = {
      "an earlier line",
      head + R"("op":"kernel_version","cmd":"0x00000000","id":63,"result":131845})",
      head + R"("op":"get_ctx_name","cmd":"0x02020000","id":42,"which":0,"name":"web \"1\"","result":0})",
      head + R"("op":"set_mapping","cmd":"0x06010000","id":42,"device":"/dev/a\"b\\c\nd","target":"/dev/zero","flags":19,"result":0})",
      head + R"("op":"unset_mapping","cmd":"0x06020000","id":42,"device":null,"target":null,"flags":0,"result":0})",
      head + R"("op":"ctx_migrate","cmd":"0x0b010001","id":42,"migrate_flags":0,"result":0})",
      head + R"("op":"ctx_migrate","cmd":"0x0b010000","id":42,"result":0})",
      head + R"("op":"signal_ctx","cmd":"0x0c010000","id":42,"selector":1,"signal":0,"result":0})",
      head + R"("op":"set_cflags","cmd":"0x34020000","id":42,"values":0,"mask":4294967296,"result":0})",
      head + R"("op":"get_ctx_info","cmd":"0x2e050000","id":42,"result":-1,"errno":"ESRCH"})",
      head + R"("op":"get_ctx_info","cmd":"0x2e050000","id":42,"result":0})",
      head + R"("op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})",
      head + R"("op":"unknown","cmd":"0xdeadbeef","id":7,"result":-1,"errno":"ENOSYS"})",
      head + R"("op":"get_ctx_name","cmd":"0x02020000","id":42,"result":-1,"errno":"EFAULT"})",
  };
  EXPECT_EQ(lines_of(dir.read_file("calls.log")), expected);
}

// A call from a thread other than the main one is its process's: the
// process's context, and its pid in the log.
TEST(Ctxsim, ACallFromASecondThreadIsItsProcesss) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const std::string log = dir / "calls.log";
  qt::RunOutcome outcome = run_probe({"--log", log}, {"pid", "thread-task", "migrate", "7", "thread-task"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = printed_pid(outcome.out);
  EXPECT_EQ(outcome.out, "pid " + pid + "\nthread-task 0\nmigrate 0\nthread-task 7\n");
  const std::string head = "{\"pid\":" + pid + ",";
  EXPECT_EQ(lines_of(dir.read_file("calls.log")),
            (std::vector<std::string>{
                head + R"("op":"get_task_xid","cmd":"0x2e010000","id":0,"result":0})",
                head + R"("op":"ctx_migrate","cmd":"0x0b010001","id":7,"migrate_flags":0,"result":0})",
                head + R"("op":"get_task_xid","cmd":"0x2e010000","id":0,"result":7})",
            }));
}

TEST(Ctxsim, ScenarioFiles) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  dir.write_file("scenario",
                 "# the kernel of an old host\n"
                 "kernel-version 0x10011\n"
                 "\n"
                 "context=42,name=from file\n"
                 "xid 42\n");
  qt::RunOutcome outcome = run_probe({"--scenario", dir / "scenario", "--kernel-config", "0"},
                                     {"version", "config", "task", "0", "name", "42"});
  EXPECT_EQ(outcome.out, "version 65553\nconfig 0\ntask 42\nname 0\nname-text from file|\n");

  dir.write_file("bad", "kernel-version 0x10011\n# fine so far\nfail get_ctx_info\n");
  outcome = run_probe({"--scenario", dir / "bad"}, {"version"});
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.err, "ctxsim: " + (dir / "bad") + ":3: fail: expected OP=ERRNO[,count=N]\n");
}

TEST(Ctxsim, EnterMovesIntoAContext) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const std::string log = dir / "calls.log";
  // A context entered without being declared comes into being; the command
  // runs in it, as do its children.
  qt::RunOutcome outcome = run_script(dir, {"--log", log},
                                      "\"$C\" enter 77 -- /bin/sh -c '\"$0\" pid task 0 & wait' \"$P\"\n"
                                      "\"$P\" task 0\n");
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::string pid = printed_pid(outcome.out);
  EXPECT_EQ(outcome.out, "pid " + pid + "\ntask 77\ntask 0\n");
  std::vector<std::string> lines = lines_of(dir.read_file("calls.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("op":"ctx_migrate","cmd":"0x0b010001","id":77,"migrate_flags":0,"result":0})"),
            std::string::npos) << lines[0];

  // A kernel that does not know the migrate record gets the older form.
  outcome = run_script(dir, {"--fail", "0x0b010001=ENOSYS"}, "\"$C\" enter 78 \"$P\" task 0\n");
  EXPECT_EQ(outcome.out, "task 78\n");
  // A refused migration ends enter before the command runs.
  outcome = run_script(dir, {"--fail", "ctx_migrate=EPERM"}, "\"$C\" enter 79 \"$P\" task 0\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "ctxsim: ctx_migrate(\"79\"): Operation not permitted\n");
  EXPECT_EQ(outcome.exit_status, 125);
}

// ctxsim runs as root, so the kernel takes its filter without
// no_new_privs, which would strip a set-group-id program of its group.
TEST(Ctxsim, ASetGroupIdProgramKeepsItsGroup) {
  REQUIRE_SIM();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-group-id program and change users";
  if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/id", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and id";
  qt::ScratchDir dir;
  // id -g prints the effective group: the program's own when its bit holds.
  const std::string probe = dir / "id-sgid";
  std::filesystem::copy_file("/usr/bin/id", probe);
  ASSERT_EQ(chown(probe.c_str(), 0, 4343), 0);
  ASSERT_EQ(chmod(probe.c_str(), 02755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  qt::RunOutcome outcome = run_ctxsim(
      {"--", "/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", probe, "-g"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "4343\n");
}

TEST(Ctxsim, WaitBlocksUntilTheContextEnds) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  struct Case {
    const char* behaviour;
    std::vector<std::string> options;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"ends=empty: when its last process exits; other calls are served meanwhile",
       {"--context", "42,wait-result=7"},
       "\"$C\" enter 42 -- /bin/sh -c 'until [ -e \"$0\"/stop ]; do sleep 0.01; done' \"$D\" &\n"
       "\"$P\" wait 42 & w=$!\n"
       "blocked $w\n"
       "\"$P\" version\n"
       "touch \"$D/stop\"\n"
       "wait $w\n"
       "\"$P\" info 42 wait 42\n",
       "version 131845\nwait 7\ninfo -1 ESRCH\nwait -1 ESRCH\n"},
      {"ends=empty: a child left behind by an exiting parent keeps the context",
       {"--context", "42"},
       "\"$C\" enter 42 -- /bin/sh -c '(until [ -e \"$0\"/go ]; do sleep 0.01; done; \"$1\" task 0) & exit 0' "
       "\"$D\" \"$P\"\n"
       "\"$P\" wait 42 & w=$!\n"
       "blocked $w\n"
       "touch \"$D/go\"\n"
       "wait $w\n",
       "task 42\nwait 0\n"},
      {"ends=waited: the moment a wait is pending; later waits find it ended",
       {"--context", "5,ends=waited,wait-result=12"}, "\"$P\" info 5 wait 5 wait 5\n",
       "info 0\ninfo-record 5 -1\nwait 12\nwait -1 ESRCH\n"},
      {"a result in the error range reads as that error, as from a kernel",
       {"--context", "5,ends=waited,wait-result=-4"}, "\"$P\" wait 5\n", "wait -1 EINTR\n"},
      {"a context entered anew after it ended",
       {"--context", "42,wait-result=3"},
       "\"$C\" enter 42 true\n"
       "\"$P\" wait 42\n"
       "\"$C\" enter 42 -- /bin/sh -c 'touch \"$0\"/in; until [ -e \"$0\"/again ]; do sleep 0.01; done' \"$D\" &\n"
       "appears \"$D/in\"\n"
       "\"$P\" wait 42 & w=$!\n"
       "blocked $w\n"
       "touch \"$D/again\"\n"
       "wait\n",
       "wait -1 ESRCH\nwait 3\n"},
  };
  for (const Case& c : cases) {
    qt::RunOutcome outcome = run_script(dir, c.options, c.script);
    EXPECT_EQ(outcome.out, c.expected) << c.behaviour << "\n" << outcome.err;
    EXPECT_EQ(outcome.exit_status, 0) << c.behaviour;
    EXPECT_FALSE(outcome.timed_out) << c.behaviour;
  }
}

// Time is the behaviour: the end comes not before the declared time after
// ctxsim's start (exactly, as ctxsim starts after `begin`), and not ten times
// later. A probe that a busy machine starts after the end finds the context
// gone, as a kernel would answer.
TEST(Ctxsim, EndsAfterTheTimeFromItsStart) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const long long begin = monotonic_ms();
  qt::RunOutcome outcome = run_script(dir, {"--context", "5,ends=after:1,wait-result=12"}, "\"$P\" wait 5 info 5\n");
  const long long elapsed = monotonic_ms() - begin;
  EXPECT_TRUE(outcome.out == "wait 12\ninfo -1 ESRCH\n" || outcome.out == "wait -1 ESRCH\ninfo -1 ESRCH\n")
      << outcome.out << outcome.err;
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 10000);
}

TEST(Ctxsim, WaiterInterruptedBySignalGetsEintr) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  const std::string log = dir / "calls.log";
  // The probe's own timer only installs the handler; the signal is sent once
  // the wait is blocked and ctxsim has taken it: ctxsim takes calls in the
  // order they were made, so once a later call is answered.
  qt::RunOutcome outcome = run_script(dir, {"--log", log, "--context", "5,ends=never"},
                                      "\"$P\" pid alarm-ms 3600000 wait 5 version & w=$!\n"
                                      "blocked $w\n"
                                      "\"$P\" config >/dev/null\n"
                                      "kill -ALRM $w\n"
                                      "wait $w\n");
  const std::string pid = printed_pid(outcome.out);
  EXPECT_EQ(outcome.out, "pid " + pid + "\nwait -1 EINTR\nversion 131845\n");
  std::string calls = dir.read_file("calls.log");
  EXPECT_NE(calls.find("{\"pid\":" + pid +
                       R"(,"op":"wait_exit","cmd":"0x30630000","id":5,"wait":[0,0],"result":-1,"errno":"EINTR"})"),
            std::string::npos)
      << calls;
  EXPECT_EQ(lines_of(calls).size(), 3u);
}

TEST(Ctxsim, SignalsReachTheContext) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  // Two members that say who they are when terminated; the first is older.
  // The probe's own answers go to /dev/null: a member may print first.
  // A member's trap first makes a further TERM do nothing: the second TERM
  // can reach A while its trap still runs (A.done just made, exit not yet
  // reached), and the shell runs a trap again for a signal that came during
  // it, so A would say its name twice.
  const std::string members =
      "member() { \"$C\" enter 9 -- /bin/sh -c "
      "'trap \"trap : TERM; echo $1; touch $0/$1.done; exit 0\" TERM; touch \"$0/$1\"; "
      "while :; do sleep 0.01; done' "
      "\"$D\" \"$1\"; }\n"
      "member A & a=$!\n"
      "appears \"$D/A\"\n"
      "member B & b=$!\n"
      "appears \"$D/B\"\n";
  struct Case {
    const char* behaviour;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"selector 1 reaches the oldest process, selector 0 every one",
       members + "\"$P\" signal 9 1 15 >/dev/null\n"
                 "until [ -e \"$D/A.done\" ] || [ -e \"$D/B.done\" ]; do sleep 0.01; done\n"
                 "echo between\n"
                 "\"$P\" signal 9 0 15 >/dev/null\n"
                 "wait\n",
       "A\nbetween\nB\n"},
      {"a killed context ends and its waiter returns",
       members + "\"$P\" wait 9 & w=$!\nblocked $w\n\"$P\" signal 9 0 9 >\"$D/signal\"\nwait\n"
                 "cat \"$D/signal\"\n\"$P\" info 9\n",
       "wait 0\nsignal 0\ninfo -1 ESRCH\n"},
  };
  for (const Case& c : cases) {
    qt::ScratchDir run_dir;
    qt::RunOutcome outcome = run_script(run_dir, {"--context", "9"}, c.script);
    EXPECT_EQ(outcome.out, c.expected) << c.behaviour << "\n" << outcome.err;
    EXPECT_FALSE(outcome.timed_out) << c.behaviour;
  }
}

TEST(Ctxsim, ProcessesLeftBehindAreStillServed) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  // The command exits at once with its status; the child it left behind
  // asks for its context later and is answered.
  qt::RunOutcome outcome = run_script(
      dir, {"--context", "42"},
      "\"$C\" enter 42 -- /bin/sh -c '(until [ -e \"$0\"/go ]; do sleep 0.01; done; \"$1\" task 0 >\"$0\"/out.tmp; "
      "mv \"$0\"/out.tmp \"$0\"/out) </dev/null >/dev/null 2>&1 & exit 4' \"$D\" \"$P\"\n"
      "exit $?\n");
  EXPECT_EQ(outcome.exit_status, 4) << outcome.err;
  dir.write_file("go", "");
  struct stat st{};
  for (int i = 0; i < 6000 && stat((dir / "out").c_str(), &st) != 0; ++i) usleep(10000);
  EXPECT_EQ(dir.read_file("out"), "task 42\n");
}

TEST(Ctxsim, AnOrphanKeepsItsContextOrIsRefused) {
  REQUIRE_SIM();
  // A guest of 42 leaves a child whose parent is gone; context 7 holds a
  // process. The child (orphan.sh) asks for its context first when "seen",
  // waits on a fifo until its parent has gone, then tries to kill context 7
  // and asks again. A parent killed by a signal says nothing on its way
  // out: a child ctxsim never saw (until then it runs builtins alone, since
  // any process of its own that called or exited would have placed it)
  // cannot be placed, and is refused rather than taken for the host. The
  // host then asks for the orphan's context and kills context 42, which
  // must take the orphan along when it is 42's (the script waits for it to
  // be gone, which also takes ctxsim, its new parent, reaping it).
  const std::string orphan =
      "D=$1 P=$2\n"
      "[ \"$3\" = seen ] && \"$P\" task 0 >\"$D/before\"\n"
      "echo $$ >\"$D/orphan.pid\"\n"
      "read go <\"$D/fifo\"\n"
      "\"$P\" signal 7 0 9 task 0 >\"$D/out.tmp\"; mv \"$D/out.tmp\" \"$D/out\"\n"
      "exec sleep 1000\n";
  const std::string script =
      "mkfifo \"$D/fifo\"\n"
      "\"$C\" enter 7 -- /bin/sh -c 'touch \"$0/in7\"; exec sleep 1000' \"$D\" & v=$!\n"
      "appears \"$D/in7\"\n"
      "mode=$(cat \"$D/mode\")\n"
      "if [ \"$mode\" = daemon ]; then\n"
      "  \"$C\" enter 42 -- /bin/sh -c '(/bin/sh \"$0/orphan.sh\" \"$0\" \"$1\" &); exit 0' \"$D\" \"$P\"\n"
      "else\n"
      "  \"$C\" enter 42 -- /bin/sh -c '/bin/sh \"$0/orphan.sh\" \"$0\" \"$1\" \"$2\" & wait' \"$D\" \"$P\" \"$mode\" &"
      " g=$!\n"
      "  appears \"$D/orphan.pid\"\n"
      "  kill -9 $g; wait $g\n"
      "fi\n"
      "echo go >\"$D/fifo\"\n"
      "appears \"$D/out\"\n"
      "cat \"$D/before\" \"$D/out\" 2>/dev/null\n"
      "o=$(cat \"$D/orphan.pid\")\n"
      "grep -qs '^State:.[^Z]' /proc/$v/status && echo '7 lives'\n"
      "\"$P\" task $o signal 42 0 9\n"
      "[ \"$mode\" = unseen ] && kill -9 $o\n"
      "kill $v; wait $v\n"
      "while [ -d /proc/$o ]; do sleep 0.01; done\n";
  struct Case {
    const char* behaviour;
    const char* mode;
    std::string expected;
  };
  const Case cases[] = {
      {"a child its parent's kill leaves unseen is refused", "unseen",
       "signal -1 ESRCH\ntask -1 ESRCH\n7 lives\ntask -1 ESRCH\nsignal -1 ESRCH\n"},
      {"a child seen before its parent's kill keeps its context", "seen",
       "task 42\nsignal -1 EPERM\ntask 42\n7 lives\ntask 42\nsignal 0\n"},
      {"a double-forked daemon keeps its context", "daemon",
       "signal -1 EPERM\ntask 42\n7 lives\ntask 42\nsignal 0\n"},
  };
  for (const Case& c : cases) {
    qt::ScratchDir dir;
    dir.write_file("orphan.sh", orphan);
    dir.write_file("mode", c.mode);
    qt::RunOutcome outcome = run_script(dir, {"--context", "42", "--context", "7"}, script);
    EXPECT_EQ(outcome.out, c.expected) << c.behaviour << "\n" << outcome.err;
    EXPECT_EQ(outcome.exit_status, 0) << c.behaviour;
    EXPECT_FALSE(outcome.timed_out) << c.behaviour;
  }
}

TEST(Ctxsim, BindsInAPrivateMountNamespace) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  dir.write_file("registry/guest/name", "web\n");
  dir.write_file("host/original", "host file\n");
  qt::RunOutcome outcome = run_ctxsim(
      {"--bind", (dir / "registry") + ":" + (dir / "host"), "--", "/bin/sh", "-c",
       "cat \"$0/host/guest/name\"; ls \"$0/host\"; echo x > \"$0/host/written\"", dir.path()});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "web\nguest\n");
  // The host sees its own tree, untouched, and the written file landed in
  // the bound source.
  EXPECT_EQ(dir.read_file("host/original"), "host file\n");
  EXPECT_FALSE(exists(dir / "host/written"));
  EXPECT_FALSE(exists(dir / "host/guest"));
  EXPECT_EQ(dir.read_file("registry/written"), "x\n");

  outcome = run_ctxsim({"--bind", (dir / "absent") + ":" + (dir / "host"), "/bin/true"});
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.err, "ctxsim: stat(\"" + (dir / "absent") + "\"): No such file or directory\n");
}

// However DST is spelled, present or missing, the command sees SRC there;
// what ctxsim made for it on the host, parents included, is gone when
// ctxsim returns, and what was there stays.
TEST(Ctxsim, MountPointsInAnySpellingAndNothingLeftBehind) {
  REQUIRE_SIM();
  struct Case {
    const char* behaviour;
    std::vector<std::string> binds;  // "SRC:DST" below the scratch directory
    std::string shown;               // what the command reads below it
    std::vector<std::string> kept;   // entries there before and after
    std::vector<std::string> gone;   // entries made, then removed
  };
  const Case cases[] = {
      {"a missing directory", {"reg:made"}, "made/name", {}, {"made"}},
      {"a missing directory with a trailing slash", {"reg:made/"}, "made/name", {}, {"made"}},
      {"missing parents with repeated slashes", {"reg:made//new//dir/"}, "made/new/dir/name", {}, {"made"}},
      {"a present directory", {"reg:host"}, "host/name", {"host/original"}, {}},
      {"a present directory with a trailing slash", {"reg:host/"}, "host/name", {"host/original"}, {}},
      {"a missing file", {"reg/name:made/file"}, "made/file", {}, {"made"}},
      {"a present parent is kept, its new child goes", {"reg:host/new/"}, "host/new/name",
       {"host/original"}, {"host/new"}},
      {"a mount point inside an earlier bind is made in its source",
       {"reg:host", "other:host/inner/"}, "host/inner/other", {"host/original"}, {"reg/inner"}},
  };
  for (const Case& c : cases) {
    qt::ScratchDir dir;
    dir.write_file("reg/name", "web\n");
    dir.write_file("other/other", "web\n");
    dir.write_file("host/original", "");
    std::vector<std::string> args;
    for (const std::string& bind : c.binds) {
      std::size_t colon = bind.find(':');
      args.insert(args.end(), {"--bind", (dir / bind.substr(0, colon)) + ":" + (dir / bind.substr(colon + 1))});
    }
    args.insert(args.end(), {"--", "/bin/cat", dir / c.shown});
    qt::RunOutcome outcome = run_ctxsim(args);
    EXPECT_EQ(outcome.exit_status, 0) << c.behaviour << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "web\n") << c.behaviour;
    for (const std::string& entry : c.kept) EXPECT_TRUE(exists(dir / entry)) << c.behaviour << ": " << entry;
    for (const std::string& entry : c.gone) EXPECT_FALSE(exists(dir / entry)) << c.behaviour << ": " << entry;
  }
}

// A mount point one ctxsim made stays while another ctxsim that found it
// still binds over it, and goes once both have ended. Were it removed when
// the first ended, the kernel would detach the second one's bind with it.
TEST(Ctxsim, AMountPointInUseByAnotherRunStays) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  dir.write_file("reg/name", "web\n");
  const std::string script =
      "C=$1 D=$2\n"
      "appears() { until [ -e \"$1\" ]; do sleep 0.01; done; }\n"
      "\"$C\" --bind \"$D/reg:$D/shared/\" -- /bin/sh -c "
      "'touch \"$0/first-in\"; until [ -e \"$0/second-in\" ]; do sleep 0.01; done' \"$D\" &\n"
      "first=$!\n"
      "appears \"$D/first-in\"\n"
      "\"$C\" --bind \"$D/reg:$D/shared\" -- /bin/sh -c "
      "'touch \"$0/second-in\"; until [ -e \"$0/first-done\" ]; do sleep 0.01; done; cat \"$0/shared/name\"' "
      "\"$D\" &\n"
      "second=$!\n"
      "wait $first; echo \"first $?\"\n"
      "touch \"$D/first-done\"\n"
      "wait $second; echo \"second $?\"\n"
      // Removed by the first run once the second has ended.
      "i=0; while [ -e \"$D/shared\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
      "[ -e \"$D/shared\" ] && echo left\n"
      "exit 0\n";
  dir.write_file("script.sh", script);
  qt::ProgramRun run;
  run.path = "/bin/sh";
  run.argv = {"sh", dir / "script.sh", ctxsim_path(), dir.path()};
  run.timeout_ms = 60000;
  qt::RunOutcome outcome = qt::run_program(run);
  EXPECT_EQ(outcome.out, "first 0\nweb\nsecond 0\n") << outcome.err;
}

// The registry's own paths, spelled as the programs have them (with their
// trailing slash), in a view of the machine where they are missing and their
// parents take no lasting change: an empty file system in memory over each
// parent, which shows whatever was left. Not an overlay: where the root is
// an overlay already and the fresh-host view lays one more over these
// parents, the kernel refuses a third.
TEST(Ctxsim, TheRegistryPathsAreLeftAsTheyWere) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  dir.write_file("conf/name", "conf\n");
  dir.write_file("state/name", "state\n");
  const std::string conf(quarnkit::kConfDir);
  const std::string state(quarnkit::kStateDir);
  const std::string script =
      "set -e\n"
      "C=$1 D=$2 CONF=$3 STATE=$4\n"
      "for path in \"$CONF\" \"$STATE\"; do\n"
      "  parent=$(dirname \"${path%/}\")\n"
      "  mkdir -p \"$parent\"\n"
      "  mount -t tmpfs view \"$parent\"\n"
      "done\n"
      "\"$C\" --bind \"$D/conf:$CONF\" --bind \"$D/state:$STATE\" -- /bin/cat \"${CONF}name\" \"${STATE}name\"\n"
      "for path in \"$CONF\" \"$STATE\"; do find \"$(dirname \"${path%/}\")\" -mindepth 1 -print; done\n";
  dir.write_file("script.sh", script);
  qt::ProgramRun run;
  run.path = "/usr/bin/unshare";
  run.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", dir / "script.sh", ctxsim_path(),
              dir.path(), conf, state};
  run.timeout_ms = 60000;
  qt::RunOutcome outcome = qt::run_program(run);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "conf\nstate\n") << outcome.err;
}

}  // namespace
