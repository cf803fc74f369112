// SPDX-License-Identifier: ISC
// endwatch run as a program: its command line, and every outcome of the wait
// against the context simulator, checked by the status line, standard error,
// the exit status and the context commands the simulator saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/support/cli_case.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;

constexpr int kStatusFd = 3;
// A pipe whose reader is gone, for every run: a status line written there
// raises SIGPIPE.
constexpr int kReaderGoneFd = 4;

std::string help_for(const std::string& shown_name) {
  std::string help = qt::with_build_settings(qt::test_data("endwatch/help.expected"));
  const std::string usage = "Usage:  endwatch";
  return help.replace(help.find(usage), usage.size(), "Usage:  " + shown_name);
}

TEST(Endwatch, CommandLines) {
  const std::string no_context = "endwatch: no context specified; try '--help' for more information\n";
  // The help shows the invocation name's last component only.
  qt::expect_cli_cases("endwatch", qt::startup_cases({"endwatch", [](const std::string&) { return help_for("endwatch"); },
                                                      "waits for a context to finish", no_context, 1}));
  const std::string too_many =
      "endwatch: can not wait for more than one context; try '--help' for more information\n";
  qt::expect_cli_cases("endwatch", {
      {"help shows the last path component", {"/usr/sbin/endwatch/", "--help"}, help_for("endwatch"), "", 0},
      {"help for an invocation name of slashes", {"//", "--help"}, help_for("/"), "", 0},
      {"help acts when met, before a later bad option", {"ew", "--timeout", "3", "--he", "--bogus"},
       help_for("ew"), "", 0},
      {"options but no operand", {"endwatch", "--timeout", "5", "--terminate", "--status-fd=3"}, "", no_context, 1},
      {"two operands", {"endwatch", "42", "43"}, "", too_many, 1},
      {"parsing stops at the first operand", {"endwatch", "42", "--timeout", "5"}, "", too_many, 1},
      {"an unknown option", {"./ew", "--bogus", "42"}, "",
       "./ew: unrecognized option '--bogus'\nTry './ew --help' for more information.\n", 1},
      {"short options do not exist", {"ew", "-t", "5", "42"}, "",
       "ew: invalid option -- 't'\nTry 'ew --help' for more information.\n", 1},
      {"a missing option argument", {"ew", "--status-fd"}, "",
       "ew: option '--status-fd' requires an argument\nTry 'ew --help' for more information.\n", 1},
      {"an argument to an option without one", {"ew", "--terminate=yes", "42"}, "",
       "ew: option '--terminate' doesn't allow an argument\nTry 'ew --help' for more information.\n", 1},
  });
}

// ---- Against the simulator --------------------------------------------------

// A registry with the guest "web" running in context 42: its configuration
// directory with a qdir, the run link to a run file holding 42, and the
// reverse link of context 42. It is bound over the configuration root for
// every run, so no run sees the host's registry.
class SimulatedRegistry {
 public:
  SimulatedRegistry() {
    std::string conf(quarnkit::kConfDir);
    scratch_.make_dir("registry/web/qdir");
    scratch_.make_dir("registry/.defaults/run.rev");
    scratch_.write_file("state/web", "42\n");
    link(scratch_ / "state/web", "registry/web/run");
    link(conf + "web", "registry/.defaults/run.rev/42");
  }

  std::string log_path() const { return log_.path(); }

  // ctxsim with the registry bound and a fresh log, running `command` with
  // the status descriptor captured.
  qt::ProgramRun simulated(const std::vector<std::string>& sim_options, const std::vector<std::string>& command) const {
    log_.take();
    qt::ProgramRun run = qt::sim_run(
        qt::concat({log_.options(), qt::registry_bind(scratch_ / "registry"), sim_options}),
        command);
    run.capture_fds = {kStatusFd};
    return run;
  }

  qt::ProgramRun endwatch_run(const std::vector<std::string>& sim_options, const std::vector<std::string>& args) const {
    return simulated(sim_options, qt::concat({{qt::program_path("endwatch")}, args}));
  }

  // The waits and kill commands of the log, one "op id [selector signal]
  // -> result" line each, the waits after the kills: the simulator logs an
  // interrupted wait only once it notices, so the order between the two
  // kinds is not fixed, while the order within each is.
  std::vector<std::string> calls() const {
    using qt::log_field;
    std::vector<std::string> kills, waits;
    for (const std::string& line : log_.take()) {
      std::string op = log_field(line, "op");
      if (op != "wait_exit" && op != "signal_ctx") continue;
      std::string call = op + " " + log_field(line, "id");
      if (op == "signal_ctx") call += " " + log_field(line, "selector") + " " + log_field(line, "signal");
      std::string result = log_field(line, "result");
      call += " -> " + (result == "-1" ? log_field(line, "errno") : result);
      (op == "wait_exit" ? waits : kills).push_back(call);
    }
    kills.insert(kills.end(), waits.begin(), waits.end());
    return kills;
  }

 private:
  void link(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(symlink(target.c_str(), (scratch_ / relative).c_str()), 0) << relative;
  }

  qt::ScratchDir scratch_;
  qt::SimLog log_;
};

struct SimCase {
  const char* behaviour;
  std::vector<std::string> sim_options;
  std::vector<std::string> args;  // endwatch's, after argv[0]
  std::string status_line;        // what descriptor 3 receives
  std::string err;
  int exit_status;
  std::vector<std::string> calls;
};

void expect_sim_cases(const std::vector<SimCase>& cases) {
  SimulatedRegistry registry;
  for (const SimCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    qt::ProgramRun run = registry.endwatch_run(c.sim_options, c.args);
    run.broken_pipe_fds = {kReaderGoneFd};
    qt::RunOutcome got = qt::run_program(run);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.captured[kStatusFd], c.status_line);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.exit_status, c.exit_status);
    EXPECT_EQ(registry.calls(), c.calls);
  }
}

// Ends the moment endwatch's wait is pending, however slow the machine.
const std::string kEndsSoon = "42,ends=waited";
const std::string kNeverEnds = "42,ends=never";

TEST(Endwatch, Outcomes) {
  expect_sim_cases({
      {"the context ends: FINISHED with the wait's result", {"--context", kEndsSoon + ",wait-result=7"},
       {"--status-fd", "3", "42"}, "FINISHED 7\n", "", 0, {"wait_exit 42 -> 7"}},
      {"a negative wait result keeps its sign", {"--context", kEndsSoon + ",wait-result=-5000"},
       {"--status-fd=3", "42"}, "FINISHED -5000\n", "", 0, {"wait_exit 42 -> -5000"}},
      {"no such context: ERROR with the error number", {},
       {"--status-fd", "3", "42"}, "ERROR 3\n", "endwatch: qc_wait_exit(): No such process\n", 127,
       {"wait_exit 42 -> ESRCH"}},
      {"any error but EAGAIN and EINTR ends the wait", {"--context", kNeverEnds, "--fail", "wait_exit=EPERM"},
       {"--timeout", "30", "--status-fd", "3", "42"}, "ERROR 1\n",
       "endwatch: qc_wait_exit(): Operation not permitted\n", 127, {"wait_exit 42 -> EPERM"}},
      {"the limit passes: TIMEOUT", {"--context", kNeverEnds},
       {"--timeout", "1", "--status-fd", "3", "42"}, "TIMEOUT\n", "", 2, {"wait_exit 42 -> EINTR"}},
      {"the limit passes with --terminate: both kill commands, then KILLED", {"--context", kNeverEnds},
       {"--timeout", "1", "--terminate", "--status-fd", "3", "42"}, "KILLED\n", "", 1,
       {"signal_ctx 42 1 9 -> 0", "signal_ctx 42 0 9 -> 0", "wait_exit 42 -> EINTR"}},
      {"failing kill commands change nothing", {"--context", kNeverEnds, "--fail", "signal_ctx=EPERM"},
       {"--timeout=1", "--terminate", "--status-fd", "3", "42"}, "KILLED\n", "", 1,
       {"signal_ctx 42 1 9 -> EPERM", "signal_ctx 42 0 9 -> EPERM", "wait_exit 42 -> EINTR"}},
      {"--terminate sends nothing when the context ends in time", {"--context", kEndsSoon},
       {"--timeout", "30", "--terminate", "--status-fd", "3", "42"}, "FINISHED 0\n", "", 0,
       {"wait_exit 42 -> 0"}},
  });
}

TEST(Endwatch, InterruptedAndRefusedWaitsAreResumed) {
  expect_sim_cases({
      {"EAGAIN is retried without a limit", {"--context", kEndsSoon, "--fail", "wait_exit=EAGAIN,count=2"},
       {"--status-fd", "3", "42"}, "FINISHED 0\n", "", 0,
       {"wait_exit 42 -> EAGAIN", "wait_exit 42 -> EAGAIN", "wait_exit 42 -> 0"}},
      {"EAGAIN before the deadline is retried", {"--context", kEndsSoon, "--fail", "wait_exit=EAGAIN,count=1"},
       {"--timeout", "30", "--status-fd", "3", "42"}, "FINISHED 0\n", "", 0,
       {"wait_exit 42 -> EAGAIN", "wait_exit 42 -> 0"}},
      {"an interruption before the deadline resumes the wait",
       {"--context", kEndsSoon, "--fail", "wait_exit=EINTR,count=1"},
       {"--timeout", "30", "--status-fd", "3", "42"}, "FINISHED 0\n", "", 0,
       {"wait_exit 42 -> EINTR", "wait_exit 42 -> 0"}},
      {"after resuming, the limit still ends the wait", {"--context", kNeverEnds, "--fail", "wait_exit=EINTR,count=1"},
       {"--timeout", "1", "--status-fd", "3", "42"}, "TIMEOUT\n", "", 2,
       {"wait_exit 42 -> EINTR", "wait_exit 42 -> EINTR"}},
  });
}

TEST(Endwatch, LimitsThatAreNoLimit) {
  // An interrupted wait is resumed, never taken for a reached limit.
  std::vector<SimCase> cases;
  for (const char* limit : {"0", "-5", "soon", ""}) {
    cases.push_back({limit, {"--context", kEndsSoon, "--fail", "wait_exit=EINTR,count=1"},
                     {"--timeout", limit, "--status-fd", "3", "42"}, "FINISHED 0\n", "", 0,
                     {"wait_exit 42 -> EINTR", "wait_exit 42 -> 0"}});
  }
  expect_sim_cases(cases);
}

TEST(Endwatch, StatusDescriptor) {
  expect_sim_cases({
      {"without --status-fd no line, the report still shown", {},
       {"42"}, "", "endwatch: qc_wait_exit(): No such process\n", 127, {"wait_exit 42 -> ESRCH"}},
      {"without --status-fd the exit status alone tells TIMEOUT", {"--context", kNeverEnds},
       {"--timeout", "1", "42"}, "", "", 2, {"wait_exit 42 -> EINTR"}},
      {"--status-fd -1 means none", {"--context", kEndsSoon}, {"--status-fd", "-1", "42"}, "", "", 0,
       {"wait_exit 42 -> 0"}},
      {"a descriptor that is not open changes nothing", {"--context", kEndsSoon}, {"--status-fd", "9", "42"}, "",
       "", 0, {"wait_exit 42 -> 0"}},
      {"the last --status-fd wins", {"--context", kEndsSoon}, {"--status-fd", "9", "--status-fd", "3", "42"},
       "FINISHED 0\n", "", 0, {"wait_exit 42 -> 0"}},
      {"a status reader that is gone leaves FINISHED's status", {"--context", kEndsSoon},
       {"--status-fd", "4", "42"}, "", "", 0, {"wait_exit 42 -> 0"}},
      {"and TIMEOUT's", {"--context", kNeverEnds}, {"--timeout", "1", "--status-fd", "4", "42"}, "", "", 2,
       {"wait_exit 42 -> EINTR"}},
      {"and ERROR's, with its report", {}, {"--status-fd", "4", "42"}, "",
       "endwatch: qc_wait_exit(): No such process\n", 127, {"wait_exit 42 -> ESRCH"}},
  });
}

TEST(Endwatch, Selectors) {
  const std::string conf(quarnkit::kConfDir);
  expect_sim_cases({
      {"after --, -5 is the selector: context 4294967291", {},
       {"--status-fd", "3", "--", "-5"}, "ERROR 3\n", "endwatch: qc_wait_exit(): No such process\n", 127,
       {"wait_exit 4294967291 -> ESRCH"}},
      {"self is the caller's context", {"--context", kNeverEnds, "--xid", "42"},
       {"--timeout", "1", "--status-fd", "3", "self"}, "TIMEOUT\n", "", 2, {"wait_exit 42 -> EINTR"}},
      {"a guest by its name", {"--context", kEndsSoon + ",name=" + conf + "web"},
       {"--status-fd", "3", "web"}, "FINISHED 0\n", "", 0, {"wait_exit 42 -> 0"}},
      {"a guest by its name after a colon", {"--context", kEndsSoon + ",name=" + conf + "web"},
       {"--status-fd", "3", ":web"}, "FINISHED 0\n", "", 0, {"wait_exit 42 -> 0"}},
      {"a guest by its directory", {"--context", kEndsSoon + ",name=" + conf + "web"},
       {"--status-fd", "3", conf + "web"}, "FINISHED 0\n", "", 0, {"wait_exit 42 -> 0"}},
      {"an unknown guest name is fatal", {},
       {"--status-fd", "3", "nosuch"}, "", "endwatch: qc_xidopt2xid(\"nosuch\"): No such file or directory\n", 1, {}},
      {"-1 is no context", {}, {"--status-fd", "3", "--", "-1"}, "",
       "endwatch: qc_xidopt2xid(\"-1\"): Invalid argument\n", 1, {}},
      {"self without the kernel extension is fatal", {"--no-extension"},
       {"--status-fd", "3", "self"}, "", "endwatch: qc_xidopt2xid(\"self\"): Function not implemented\n", 1, {}},
  });
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether a signal is still pending for the process, to it or to its group.
bool signal_pending(pid_t pid, int signal_number) {
  std::istringstream status(proc_file(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if (mask & (1ULL << (signal_number - 1))) return true;
  }
  return false;
}

// A SIGALRM from elsewhere, before the deadline, interrupts the wait but does
// not end it. The first wait is refused at once, so its log line tells that
// endwatch is past installing its handler. The context ends when its one
// member sees the file "end", made once the signal has been taken and
// endwatch waits again.
TEST(Endwatch, AnEarlySignalDoesNotEndTheWait) {
  SimulatedRegistry registry;
  qt::ScratchDir dir;
  const std::string end = dir / "end";
  qt::ProgramRun run = registry.simulated(
      {"--context", "42", "--fail", "wait_exit=EAGAIN,count=1"},
      {"/bin/sh", "-c",
       "\"$0\" enter 42 -- /bin/sh -c 'until [ -e \"$0\" ]; do sleep 0.01; done' \"$1\" &\n"
       "exec \"$2\" --timeout 60 --status-fd 3 42",
       qt::program_path("ctxsim"), end, qt::program_path("endwatch")});
  qt::RunOutcome got;
  std::thread runner([&] { got = qt::run_program(run); });
  pid_t waiter = 0;
  qt::eventually([&] {
    std::ifstream log(registry.log_path());
    for (std::string line; waiter == 0 && std::getline(log, line);)
      if (line.find("\"wait_exit\"") != std::string::npos && line.find("EAGAIN") != std::string::npos)
        waiter = std::stoi(line.substr(line.find(':') + 1));
    return waiter != 0;
  });
  EXPECT_NE(waiter, 0);
  if (waiter != 0) {
    kill(waiter, SIGALRM);
    // Taken, so the wait it hit is over; then blocked in the next wait.
    EXPECT_TRUE(qt::eventually([&] { return !signal_pending(waiter, SIGALRM); }));
    EXPECT_TRUE(qt::eventually([&] {
      std::string call = proc_file(waiter, "syscall");
      return call.starts_with("236 ") || call.empty();
    }));
  }
  dir.write_file("end", "");
  runner.join();
  EXPECT_EQ(got.captured[kStatusFd], "FINISHED 0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
}

// The limit holds against what a parent or the machine does to endwatch: a
// SIGALRM blocked at start, or a first SIGALRM that comes before the wait
// begins (the process held up past the limit right after arming it).
TEST(Endwatch, TheLimitHoldsWhateverBefallsTheFirstAlarm) {
  for (const char* wrapper : {"exec_alarm_blocked", "exec_stalled_after_alarm"}) {
    SimulatedRegistry registry;
    qt::ProgramRun run = registry.simulated({"--context", kNeverEnds},
                                            {qt::test_program_path(wrapper), qt::program_path("endwatch"),
                                             "--timeout", "1", "--status-fd", "3", "42"});
    run.timeout_ms = 30000;  // a limit that never applies would hang
    qt::RunOutcome got = qt::run_program(run);
    EXPECT_FALSE(got.timed_out) << wrapper;
    EXPECT_EQ(got.captured[kStatusFd], "TIMEOUT\n") << wrapper;
    EXPECT_EQ(got.exit_status, 2) << wrapper;
  }
}

}  // namespace
