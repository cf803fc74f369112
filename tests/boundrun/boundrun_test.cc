// SPDX-License-Identifier: ISC
// boundrun as its command sees it: every limit is read back from the
// executed program's /proc/self/limits. Success paths configure all ten
// limits and only lower them; raising a hard limit needs a privilege this
// machine may lack, so those cases expect either the raise or the
// "setrlimit()" report, whichever the test process itself gets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

constexpr std::uint64_t kUnlimited = RLIM_INFINITY;

struct KnownLimit {
  const char* name;
  __rlimit_resource_t resource;
  const char* proc_label;  // the row of /proc/<pid>/limits
};

constexpr KnownLimit kKnownLimits[] = {
    {"core", RLIMIT_CORE, "Max core file size"},
    {"cpu", RLIMIT_CPU, "Max cpu time"},
    {"data", RLIMIT_DATA, "Max data size"},
    {"fsize", RLIMIT_FSIZE, "Max file size"},
    {"locks", RLIMIT_LOCKS, "Max file locks"},
    {"memlock", RLIMIT_MEMLOCK, "Max locked memory"},
    {"nofile", RLIMIT_NOFILE, "Max open files"},
    {"nproc", RLIMIT_NPROC, "Max processes"},
    {"rss", RLIMIT_RSS, "Max resident set"},
    {"stack", RLIMIT_STACK, "Max stack size"},
};

struct Pair {
  std::uint64_t soft;
  std::uint64_t hard;
  bool operator==(const Pair&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pair& pair) {
  auto show = [&out](std::uint64_t v) -> std::ostream& {
    return v == kUnlimited ? out << "unlimited" : out << v;
  };
  out << "soft ";
  show(pair.soft) << ", hard ";
  return show(pair.hard);
}

using Limits = std::map<std::string, Pair>;

// The limits the test process has, and so every program it starts.
Limits current_limits() {
  Limits limits;
  for (const KnownLimit& limit : kKnownLimits) {
    rlimit value{};
    getrlimit(limit.resource, &value);
    limits[limit.name] = {value.rlim_cur, value.rlim_max};
  }
  return limits;
}

Limits parse_proc_limits(const std::string& text) {
  Limits limits;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const KnownLimit& limit : kKnownLimits) {
      std::string label = limit.proc_label;
      if (line.compare(0, label.size(), label) != 0 || line[label.size()] != ' ') continue;
      std::istringstream fields(line.substr(label.size()));
      std::string soft, hard;
      fields >> soft >> hard;
      auto value = [](const std::string& field) {
        return field == "unlimited" ? kUnlimited : std::stoull(field);
      };
      limits[limit.name] = {value(soft), value(hard)};
    }
  }
  return limits;
}

// Tried in a child so the test process keeps its limits: can a finite hard
// limit (other than "nofile", whose raise boundrun never insists on) be raised?
bool hard_limits_can_be_raised() {
  pid_t pid = fork();
  if (pid == 0) {
    for (const KnownLimit& limit : kKnownLimits) {
      rlimit value{};
      getrlimit(limit.resource, &value);
      if (limit.resource == RLIMIT_NOFILE || value.rlim_max == RLIM_INFINITY) continue;
      value.rlim_max += 1;
      if (setrlimit(limit.resource, &value) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string kCannotRaise = "boundrun: setrlimit(): Operation not permitted\n";

std::string keep_value(std::uint64_t value) { return value == kUnlimited ? "inf\n" : std::to_string(value) + "\n"; }

// Writes `files` into the configuration directory `dir`, and for every limit
// that none of them names, "N.soft" holding the current soft value: the
// limit then counts as configured and stays as it is.
void write_config(const ScratchDir& scratch, const std::string& dir, const std::map<std::string, std::string>& files) {
  scratch.make_dir(dir);
  Limits now = current_limits();
  for (const KnownLimit& limit : kKnownLimits) {
    std::string name = limit.name;
    bool named = false;
    for (const auto& [file, content] : files)
      named = named || file == name || file == name + ".hard" || file == name + ".soft";
    if (!named) scratch.write_file(dir + "/" + name + ".soft", keep_value(now[name].soft));
  }
  for (const auto& [file, content] : files) scratch.write_file(dir + "/" + file, content);
}

RunOutcome run_boundrun(const std::vector<std::string>& args, const std::string& cwd) {
  ProgramRun run = quarnkit::testing::program_run("boundrun", args);
  run.cwd = cwd;
  return quarnkit::testing::run_program(run);
}

// Runs boundrun on `dir` with /bin/cat showing the limits it ends up with.
RunOutcome run_showing_limits(const ScratchDir& scratch, const std::string& dir) {
  return run_boundrun({dir, "/bin/cat", "/proc/self/limits"}, scratch.path());
}

// All ten limits of the command: `changed` as given, the rest as before.
void expect_limits(const RunOutcome& got, const Limits& changed) {
  ASSERT_EQ(got.err, "");
  ASSERT_EQ(got.exit_status, 0);
  Limits expected = current_limits();
  for (const auto& [name, pair] : changed) expected[name] = pair;
  Limits seen = parse_proc_limits(got.out);
  for (const KnownLimit& limit : kKnownLimits) EXPECT_EQ(seen[limit.name], expected[limit.name]) << limit.name;
}

TEST(Boundrun, CommandLines) {
  const auto help_for = [](const std::string& argv0) {
    return quarnkit::testing::with_build_settings(
        "Usage:  " + argv0 + " <ulimit-cfgdir> <cmd> <argv>*\n\nPlease report bugs to @QUARNKIT_BUG_ADDRESS@\n");
  };
  const std::string bad_count = "Bad parameter count; use '--help' for more information.\n";
  // --help and --version count only as the one argument (see CommandsAndFailures).
  quarnkit::testing::expect_cli_cases(
      "boundrun", quarnkit::testing::startup_cases(
                      {"boundrun", help_for, "executes programs with resource limits", bad_count, 255}));
  quarnkit::testing::expect_cli_cases("boundrun", {
      {"a directory without a command", {"boundrun", "/"}, "", bad_count, 255},
      {"a prefix of --help is no help", {"boundrun", "--he"}, "", bad_count, 255},
  });
}

TEST(Boundrun, ValuesAsTheCommandSeesThem) {
  // Written as the soft "core" limit, which may be raised up to its hard
  // limit by anyone; a finite hard limit caps the expected value.
  struct ValueCase {
    const char* content;
    std::uint64_t value;
  };
  const ValueCase cases[] = {
      {"10K\n", 10240},       {"10k", 10000},        {"2M\n", 2097152},
      {"2m", 2000000},        {"0x10", 16},          {"010\n", 8},
      {"-1\n", kUnlimited},   {"infinity\n", kUnlimited}, {"inf, whatever follows", kUnlimited},
      {"100\nand text after the newline", 100},
      // Only the first 127 bytes count: "0...01" is read, the "7" never is.
      {"000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000" "17", 1},
  };
  ScratchDir scratch;
  Pair core = current_limits()["core"];
  int index = 0;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.content);
    std::string dir = "cfg" + std::to_string(index++);
    write_config(scratch, dir, {{"core.soft", c.content}});
    std::uint64_t soft = core.hard != kUnlimited && c.value > core.hard ? core.hard : c.value;
    expect_limits(run_showing_limits(scratch, dir), {{"core", {soft, core.hard}}});
  }
}

TEST(Boundrun, InvalidValuesStopBeforeLaterLimits) {
  // "data" holds garbage too and "stack" is a directory (its read fails):
  // the run must stop at "cpu" without reaching either.
  struct InvalidCase {
    const char* behaviour;
    const char* file;
    std::string content;
  };
  const InvalidCase cases[] = {
      {"a blank before the newline", "cpu", "100 \n"},
      {"a letter behind the scale letter", "cpu", "10KB\n"},
      {"letters only", "cpu", "abc"},
      {"an empty file", "cpu", ""},
      {"a scaled value beyond 64 bits", "cpu", "17592186044416M"},
      {"in the .hard file, the report names the limit", "cpu.hard", "x\n"},
      {"in the .soft file too", "cpu.soft", "1\t\n"},
  };
  ScratchDir scratch;
  int index = 0;
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::string dir = "cfg" + std::to_string(index++);
    write_config(scratch, dir, {{c.file, c.content}, {"data", "bogus\n"}});
    scratch.make_dir(dir + "/stack");
    RunOutcome got = run_showing_limits(scratch, dir);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Invalid limit in 'cpu'\n");
    EXPECT_EQ(got.exit_status, 255);
  }
}

TEST(Boundrun, FilesOverrideEachOtherAndTheSoftLimitIsClamped) {
  constexpr std::optional<std::uint64_t> kAsRead;
  struct OverrideCase {
    const char* behaviour;
    std::map<std::string, std::string> files;
    const char* limit;
    std::optional<std::uint64_t> soft;  // kAsRead: as before, capped by the new hard limit
    std::optional<std::uint64_t> hard;
  };
  const OverrideCase cases[] = {
      {"a plain file sets both halves", {{"core", "0\n"}}, "core", 0, 0},
      {"the .hard file wins for the hard half", {{"nofile", "4096\n"}, {"nofile.hard", "8192\n"}}, "nofile", 4096, 8192},
      {"the .soft file wins for the soft half", {{"data", "64M\n"}, {"data.soft", "32M\n"}}, "data", 33554432, 67108864},
      {"a .soft file alone keeps the hard limit", {{"memlock.soft", "4K\n"}}, "memlock", 4096, kAsRead},
      {"a .hard file alone keeps the soft limit, capped", {{"fsize.hard", "1M\n"}}, "fsize", kAsRead, 1048576},
      {"an unlimited soft limit is capped", {{"stack.soft", "inf\n"}, {"stack.hard", "8M\n"}}, "stack", 8388608, 8388608},
      {"a soft limit above the hard one is capped", {{"rss.soft", "2000\n"}, {"rss.hard", "1000\n"}}, "rss", 1000, 1000},
      {"the cap comes after all three files", {{"locks", "500\n"}, {"locks.hard", "300\n"}}, "locks", 300, 300},
      {"unlimited under an unlimited hard limit", {{"cpu", "infinity\n"}}, "cpu", kUnlimited, kUnlimited},
      {"nproc", {{"nproc", "5000\n"}}, "nproc", 5000, 5000},
      {"a raised hard limit", {{"memlock.hard", "inf\n"}}, "memlock", kAsRead, kUnlimited},
  };
  ScratchDir scratch;
  bool can_raise = hard_limits_can_be_raised();
  int index = 0;
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::string dir = "cfg" + std::to_string(index++);
    write_config(scratch, dir, c.files);
    Pair before = current_limits()[c.limit];
    Pair expected{c.soft.value_or(before.soft), c.hard.value_or(before.hard)};
    if (!c.soft && expected.hard != kUnlimited && expected.soft > expected.hard) expected.soft = expected.hard;
    RunOutcome got = run_showing_limits(scratch, dir);
    if (expected.hard > before.hard && !can_raise) {
      EXPECT_EQ(got.err, kCannotRaise);
      EXPECT_EQ(got.exit_status, 255);
      EXPECT_EQ(got.out, "");
    } else {
      expect_limits(got, {{c.limit, expected}});
    }
  }
}

TEST(Boundrun, UnconfiguredLimitsGetAnUnlimitedHardLimit) {
  // A missing directory configures nothing; a directory with only
  // nofile.soft configures that half alone.
  struct UnconfiguredCase {
    const char* behaviour;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> nofile_soft;
  };
  const UnconfiguredCase cases[] = {
      {"missing directory", {}, std::nullopt},
      {"only nofile.soft", {{"nofile.soft", "1024\n"}}, 1024},
  };
  ScratchDir scratch;
  bool can_raise = hard_limits_can_be_raised();
  Limits before = current_limits();
  for (const UnconfiguredCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    if (!c.files.empty()) {
      scratch.make_dir("cfg");
      for (const auto& [file, content] : c.files) scratch.write_file("cfg/" + file, content);
    }
    RunOutcome got = run_showing_limits(scratch, "cfg");
    if (!can_raise) {
      EXPECT_EQ(got.err, kCannotRaise);
      EXPECT_EQ(got.exit_status, 255);
      continue;
    }
    ASSERT_EQ(got.exit_status, 0) << got.err;
    Limits seen = parse_proc_limits(got.out);
    for (const KnownLimit& limit : kKnownLimits) {
      SCOPED_TRACE(limit.name);
      std::string name = limit.name;
      std::uint64_t soft = name == "nofile" ? c.nofile_soft.value_or(before[name].soft) : before[name].soft;
      EXPECT_EQ(seen[name].soft, soft);
      if (name == "nofile") {
        // In the configured case the hard limit stays; otherwise the raise
        // to 1048576 may fail (above the kernel's nr_open) without a report.
        if (c.nofile_soft) {
          EXPECT_EQ(seen[name].hard, before[name].hard);
        } else {
          EXPECT_TRUE(seen[name].hard == 1048576 || seen[name].hard == before[name].hard);
        }
      } else {
        EXPECT_EQ(seen[name].hard, kUnlimited);
      }
    }
  }
}

TEST(Boundrun, OnlyTheLimitFilesOfACrowdedDirectoryCount) {
  // Hundreds of other files (more than one listing read holds) and names
  // that only begin like a limit file: nofile.soft alone is applied.
  ScratchDir scratch;
  std::map<std::string, std::string> files{
      {"nofile.soft", "1024\n"}, {"nofile.bak", "1\n"}, {"nofile.softer", "2\n"}, {"stack~", "3\n"}, {"nofil", "4\n"}};
  for (int i = 0; i < 400; ++i) files["unrelated-file-with-a-rather-long-name-" + std::to_string(i)] = "5\n";
  write_config(scratch, "cfg", files);
  Pair nofile = current_limits()["nofile"];
  expect_limits(run_showing_limits(scratch, "cfg"), {{"nofile", {std::min<std::uint64_t>(1024, nofile.hard), nofile.hard}}});
}

TEST(Boundrun, ASoftLimitOfTwoToThe63MinusOneIsReadAsUnlimited) {
  ScratchDir scratch;
  if (current_limits()["cpu"].hard != kUnlimited) GTEST_SKIP() << "needs an unlimited hard cpu limit";
  // The first link leaves the soft limit at 2^63 - 1; the second one only
  // sets the hard limit and must keep the soft one as unlimited.
  write_config(scratch, "first", {{"cpu.soft", "0x7fffffffffffffff\n"}});
  write_config(scratch, "second", {{"cpu.hard", "inf\n"}});
  RunOutcome got = run_boundrun({"first", quarnkit::testing::program_path("boundrun"), "second", "/bin/cat",
                                 "/proc/self/limits"},
                                scratch.path());
  expect_limits(got, {{"cpu", {kUnlimited, kUnlimited}}});
}

TEST(Boundrun, CommandsAndFailures) {
  ScratchDir scratch;
  scratch.write_file("tool", "#!/bin/sh\necho started from the starting directory\n", 0755);
  write_config(scratch, "cfg", {});
  scratch.write_file("cfg/tool", "#!/bin/sh\necho started from the configuration directory\n", 0755);
  write_config(scratch, "--help", {{"core.soft", "read from the directory named --help\n"}});
  write_config(scratch, "unreadable", {});
  scratch.make_dir("unreadable/core");
  quarnkit::testing::expect_cli_cases(quarnkit::testing::program_in("boundrun", scratch.path()), {
      {"a relative command is found from the starting directory", {"boundrun", "cfg", "tool"},
       "started from the starting directory\n", "", 0},
      {"the command's argv begins with the command itself", {"boundrun", "cfg", "/bin/cat", "/proc/self/cmdline"},
       std::string("/bin/cat\0/proc/self/cmdline\0", 28), "", 0},
      {"--help with more arguments is a directory", {"boundrun", "--help", "tool"}, "", "Invalid limit in 'core'\n",
       255},
      {"a limit file that cannot be read", {"boundrun", "unreadable", "tool"}, "",
       "boundrun: read(): Is a directory\n", 255},
      {"a command that cannot be executed", {"boundrun", "cfg", "no-such-command"}, "",
       "boundrun: execv(): No such file or directory\n", 255},
  });
}

}  // namespace
