// SPDX-License-Identifier: ISC
// The keeper end to end inside simulated context 42. A shell script runs the
// keeper and its clients in order; qc_probe's "reap" runs the script as a
// subreaper, so the keeper's orphaned child is reported when it ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/context/sim_support.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;
using Lines = std::vector<std::string>;

struct KeeperCase {
  const char* behaviour;
  std::string socket_path;  // relative to the scratch directory
  std::string script;       // $A: anchorsock, $S: the socket path, $D: the scratch directory
  Lines script_lines;       // what the script prints, in order
  std::string child_end;    // how the keeper's child ended
  std::string err;
};

TEST(AnchorsockKeeper, KeepsTheContextUntilReleased) {
  REQUIRE_SIM();
  const std::string long_name(120, 'p');
  const KeeperCase cases[] = {
      {"a second run with --quit releases the child", "sock",
       R"("$A" --socket "$S" --timeout 30 >"$D/id"; echo keeper $?
          "$A" --socket "$S" 2>&1; echo again $?
          "$A" --socket "$S" --quit bye; echo client $?)",
       {"keeper 0", "anchorsock: bind(): Address already in use", "again 1", "client 0"}, "exit 0", ""},
      {"an empty quit message", "sock",
       R"("$A" --socket "$S" >"$D/id"; echo keeper $?
          "$A" --socket "$S" --quit ''; echo client $?)",
       {"keeper 0", "client 0"}, "exit 1", ""},
      {"the time-out passes", "sock", R"("$A" --socket "$S" --timeout 1 >"$D/id"; echo keeper $?)",
       {"keeper 0"}, "exit 1", ""},
      {"a time-out without digits is 0", "sock", R"("$A" --socket "$S" --timeout soon >"$D/id"; echo keeper $?)",
       {"keeper 0"}, "exit 1", ""},
      {"a negative time-out is fatal to the child", "sock",
       R"("$A" --socket "$S" --timeout -1 >"$D/id"; echo keeper $?)", {"keeper 0"}, "exit 1",
       "anchorsock: select(): Invalid argument\n"},
      {"both sides cut a long path the same way", long_name,
       R"("$A" --socket "$S" >"$D/id"; echo keeper $?
          cut=$(printf %s "$S" | head -c 107); test -S "$cut" && echo cut exists
          test -e "$S" || echo long absent
          "$A" --socket "$S" --quit go; echo client $?)",
       {"keeper 0", "cut exists", "long absent", "client 0"}, "exit 0", ""},
  };
  for (const KeeperCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    qt::ScratchDir dir;
    std::string socket_path = dir / c.socket_path;
    std::string script = "A='" + qt::program_path("anchorsock") + "'; S='" + socket_path + "'; D='" + dir.path() +
                         "'\n" + c.script + "\n";
    qt::SimOutcome got = qt::probe_in_sim({"--xid", "42"}, {"reap", "/bin/sh", "-c", script});
    Lines printed, ends;
    for (const std::string& line : got.out) {
      if (line.starts_with("command ") || line.starts_with("orphan ")) {
        ends.push_back(line);
      } else {
        printed.push_back(line);
      }
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(printed, c.script_lines);
    // The keeper itself is the script's child; its child is the one orphan.
    EXPECT_EQ(ends, (Lines{"command exit 0", "orphan " + c.child_end}));
    EXPECT_EQ(got.err, c.err);
    // The id, with no line feed, asked of the kernel once.
    EXPECT_EQ(dir.read_file("id"), "42");
    EXPECT_EQ(got.log, (Lines{R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})"}));
  }
}

TEST(AnchorsockKeeper, PrintsTheIdAsAnUnsignedNumber) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  std::string script = "'" + qt::program_path("anchorsock") + "' --socket '" + (dir / "sock") +
                       "' --timeout 0; echo \" $?\"";
  qt::SimOutcome got = qt::run_in_sim({"--xid", "4294967294"}, {"/bin/sh", "-c", script});
  EXPECT_EQ(got.out, Lines{"4294967294 0"}) << got.err;
}

TEST(AnchorsockKeeper, AFailingContextQueryIsFatal) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  qt::SimOutcome got = qt::run_in_sim({"--no-extension"}, {qt::program_path("anchorsock"), "--socket", dir / "sock"});
  EXPECT_EQ(got.run.out, "");
  EXPECT_EQ(got.err, "anchorsock: qc_get_task_xid(): Function not implemented\n");
  EXPECT_EQ(got.run.exit_status, 1);
  // No child waits on the socket file; left behind, it would refuse the next keeper.
  EXPECT_NE(access((dir / "sock").c_str(), F_OK), 0);
}

// The reader of the id gone: a failed write, reported, and no socket file
// left behind, where SIGPIPE ended the keeper without a word.
TEST(AnchorsockKeeper, AnIdReaderGoneIsReportedAndTheSocketRemoved) {
  REQUIRE_SIM();
  qt::ScratchDir dir;
  qt::ProgramRun run = qt::sim_run({}, {qt::program_path("anchorsock"), "--socket", dir / "sock"});
  run.broken_pipe_fds = {1};
  qt::RunOutcome got = qt::run_program(run);
  EXPECT_EQ(got.err, "anchorsock: write(): Broken pipe\n");
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(access((dir / "sock").c_str(), F_OK), 0);
}

}  // namespace
