// SPDX-License-Identifier: ISC
// stampguest inside simulated contexts: what it leaves in a private registry
// (bound over the configuration root in the simulator's mount namespace),
// how each failure is reported, and what it executes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

using quarnkit::testing::CliCase;
using quarnkit::testing::program_path;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

const std::string kConfDir(quarnkit::kConfDir);
const std::string kWebDir = kConfDir + "web";
const std::string kReverseLink42 = kConfDir + ".defaults/run.rev/42";

// A scratch directory with a registry in reg/ (seen by the program as the
// configuration root) holding guest web, whose run link names run/web.
class Registry {
 public:
  Registry() { build(); }
  // Back to the registry above, for the next row.
  void reset() const {
    dir_.clear();
    build();
  }
  const ScratchDir& dir() const { return dir_; }
  std::string reg(const std::string& rel) const { return dir_ / ("reg/" + rel); }

  void run_link(const std::string& target, const std::string& guest = "web") const {
    unlink(reg(guest + "/run").c_str());
    ASSERT_EQ(symlink(target.c_str(), reg(guest + "/run").c_str()), 0);
  }
  // The target text of a link, or "(none)" when there is no link.
  static std::string link_text(const std::string& path) {
    char buffer[8192];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(length));
  }
  std::string reverse_link(const std::string& xid) const { return link_text(reg(".defaults/run.rev/" + xid)); }
  bool exists(const std::string& rel) const { return quarnkit::testing::exists(dir_ / rel); }
  // What the run file holds, or `none` when there is none.
  std::string run_file(const std::string& none) const { return exists("run/web") ? dir_.read_file("run/web") : none; }

  // ctxsim running `command` in context `xid` (after `sim_options`), with
  // this registry bound over the configuration root.
  quarnkit::testing::ProgramRun simulated(const std::string& xid, const std::vector<std::string>& command,
                                          const std::vector<std::string>& sim_options = {}) const {
    return quarnkit::testing::sim_run(
        quarnkit::testing::concat({{"--xid", xid}, quarnkit::testing::registry_bind(dir_ / "reg"), sim_options}),
        command);
  }
  // stampguest with `args` run that way.
  quarnkit::testing::ProgramRun stamp_run(const std::string& xid, const std::vector<std::string>& args,
                                          const std::vector<std::string>& sim_options = {}) const {
    return simulated(xid, quarnkit::testing::concat({{program_path("stampguest")}, args}), sim_options);
  }
  // Its argv, for a table's rows.
  std::vector<std::string> stamp_argv(const std::string& xid, const std::vector<std::string>& args,
                                      const std::vector<std::string>& sim_options = {}) const {
    return stamp_run(xid, args, sim_options).argv;
  }
  RunOutcome stamp(const std::string& xid, const std::vector<std::string>& args,
                   const std::vector<std::string>& sim_options = {}, const std::string& cwd = {}) const {
    quarnkit::testing::ProgramRun run = stamp_run(xid, args, sim_options);
    run.cwd = cwd;
    return quarnkit::testing::run_program(run);
  }

 private:
  void build() const {
    dir_.make_dir("reg/web/qdir");
    dir_.make_dir("reg/.defaults/run.rev");
    dir_.make_dir("run");
    run_link(dir_ / "run/web");
  }

  ScratchDir dir_;
};

TEST(Stampguest, FewerThanTwoOperandsShowTheUsage) {
  const std::string usage = "Usage:  stampguest <QUARN_DIR> <cmd> <args>*\n";
  // stampguest knows no --help or --version: no help, no rows of them.
  quarnkit::testing::expect_cli_cases("stampguest",
                                      quarnkit::testing::startup_cases({"stampguest", {}, "", usage, 255}));
  quarnkit::testing::expect_cli_cases("stampguest", {
      {"a directory without a command", {"stampguest", "/nonexistent"}, "", usage, 255},
      {"--help is no option, only a lone operand", {"stampguest", "--help"}, "", usage, 255},
  });
}

TEST(Stampguest, RecordsTheContextAndExecutesTheCommandWithItsArguments) {
  Registry r;
  ASSERT_EQ(symlink("/previous/guest", r.reg(".defaults/run.rev/42").c_str()), 0);
  RunOutcome outcome = r.stamp("42", {kWebDir, "/bin/sh", "-c", "echo \"$0|$1|$GREETING\"", "zero", "one"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "zero|one|\n");
  EXPECT_EQ(r.dir().read_file("run/web"), "42\n");
  EXPECT_EQ(r.reverse_link("42"), kWebDir) << "an old reverse link is replaced";
}

TEST(Stampguest, PassesTheEnvironmentUnchanged) {
  Registry r;
  quarnkit::testing::ProgramRun run = r.stamp_run("42", {kWebDir, "/bin/sh", "-c", "echo \"$GREETING\""});
  run.env = std::vector<std::string>{"GREETING=hello"};
  RunOutcome outcome = quarnkit::testing::run_program(run);
  EXPECT_EQ(outcome.out, "hello\n");
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
}

TEST(Stampguest, RecordsOnlyContextsOneTo99999) {
  Registry r;
  // run_file: "" when none may be written; reverse_link: "(none)" when none
  // may be made.
  const auto row = [&r](const char* xid, const std::string& run_file, const std::string& reverse_link,
                        const std::string& err, int status) {
    return CliCase{xid,
                   r.stamp_argv(xid, {kWebDir, "/bin/echo", "ran"}),
                   status == 0 ? "ran\n" : "",
                   err,
                   status,
                   "",
                   [&r, xid, run_file, reverse_link] {
                     EXPECT_EQ(r.run_file(""), run_file);
                     EXPECT_EQ(r.reverse_link(xid), reverse_link);
                   },
                   [&r] { r.reset(); }};
  };
  quarnkit::testing::expect_cli_cases("ctxsim", {
      row("0", "", "(none)", "stampguest: Can not operate in context 0\n", 255),
      row("1", "1\n", kWebDir, "", 0),
      row("99999", "99999\n", kWebDir, "", 0),
      row("100000", "", "(none)", "stampguest: unexpected context\n", 255),
      row("4294967294", "", "(none)", "stampguest: unexpected context\n", 255),
  });
}

TEST(Stampguest, AnUnknownOwnContextIsFatal) {
  Registry r;
  const auto row = [&r](const char* behaviour, const std::vector<std::string>& sim_options, const std::string& err) {
    return CliCase{behaviour, r.stamp_argv("42", {kWebDir, "/bin/echo", "ran"}, sim_options), "", err, 255, "",
                   [&r] { EXPECT_FALSE(r.exists("run/web")); }, [&r] { r.reset(); }};
  };
  quarnkit::testing::expect_cli_cases("ctxsim", {
      row("no extension", {"--no-extension"}, "stampguest: qc_get_task_xid(): Function not implemented\n"),
      row("a refused question", {"--fail", "get_task_xid=EPERM"},
          "stampguest: qc_get_task_xid(): Operation not permitted\n"),
  });
}

TEST(Stampguest, ASecondStartFailsAtTheRunFileAndLeavesTheReverseLinkAlone) {
  Registry r;
  ASSERT_EQ(r.stamp("42", {kWebDir, "/bin/true"}).exit_status, 0);
  ASSERT_EQ(unlink(r.reg(".defaults/run.rev/42").c_str()), 0);
  ASSERT_EQ(symlink("/elsewhere", r.reg(".defaults/run.rev/42").c_str()), 0);

  RunOutcome outcome = r.stamp("42", {kWebDir, "/bin/echo", "ran"});
  EXPECT_EQ(outcome.err, "stampguest: open(\"" + (r.dir() / "run/web") + "\"): File exists\n");
  EXPECT_EQ(outcome.exit_status, 255);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(r.dir().read_file("run/web"), "42\n");
  EXPECT_EQ(r.reverse_link("42"), "/elsewhere");
}

// Each row breaks the registry in one place; the report names the step, and
// what the earlier steps wrote stays.
TEST(Stampguest, EachFailingStepIsReportedWithItsLabel) {
  const std::string run_link = kWebDir + "/run";
  Registry r;
  const auto row = [&r](const char* behaviour, std::function<void()> breakage, const std::string& err,
                        bool run_file_written) {
    return CliCase{behaviour, r.stamp_argv("42", {kWebDir, "/bin/echo", "ran"}), "", err, 255, "",
                   [&r, run_file_written] { EXPECT_EQ(r.run_file("(none)"), run_file_written ? "42\n" : "(none)"); },
                   [&r, breakage] {
                     r.reset();
                     breakage();
                   }};
  };
  quarnkit::testing::expect_cli_cases("ctxsim", {
      row("no run link", [&] { ASSERT_EQ(unlink(r.reg("web/run").c_str()), 0); },
          "stampguest: readlink(\"" + run_link + "\"): No such file or directory\n", false),
      row("a plain file in place of the run link",
          [&] {
            ASSERT_EQ(unlink(r.reg("web/run").c_str()), 0);
            r.dir().write_file("reg/web/run", "42\n");
          },
          "stampguest: readlink(\"" + run_link + "\"): Invalid argument\n", false),
      row("the run file's directory is missing", [&] { r.run_link(r.dir() / "gone/web"); },
          "stampguest: open(\"" + (r.dir() / "gone/web") + "\"): No such file or directory\n", false),
      row("no reverse-link directory", [&] { ASSERT_EQ(rmdir(r.reg(".defaults/run.rev").c_str()), 0); },
          "stampguest: symlink(\"" + kWebDir + "\",\"" + kReverseLink42 + "\"): No such file or directory\n", true),
  });
}

TEST(Stampguest, AFailedWriteIsReportedWithItsErrorAndLeavesNoReverseLink) {
  struct Case {
    const char* behaviour;
    const char* setup;  // shell commands run in the simulator before stampguest; $1 is the run file's directory
    std::string err;
    const char* run_file;  // what it holds afterwards; null when only the simulator sees it
  };
  const Case cases[] = {
      // A full file system of one page, mounted in the simulator's private
      // mount namespace only: the first write takes nothing.
      {"a full file system",
       "mount -t tmpfs -o size=4k tmpfs \"$1\" && head -c 4096 /dev/zero >\"$1/fill\" && exec \"$2\" \"$3\" /bin/echo ran",
       "stampguest: write(): No space left on device\n", nullptr},
      // A file size limit of one byte takes the "4" of "42" and refuses the
      // rest, which (SIGXFSZ ignored) comes back as EFBIG: the report must
      // carry that error, not whatever errno held before the short write.
      {"a short write", "trap '' XFSZ && exec prlimit --fsize=1 \"$2\" \"$3\" /bin/echo ran",
       "stampguest: write(): File too large\n", "4"},
  };
  for (const Case& c : cases) {
    Registry r;
    r.dir().make_dir("full");
    r.run_link(r.dir() / "full/web");
    quarnkit::testing::ProgramRun run =
        r.simulated("42", {"/bin/sh", "-c", c.setup, "sh", r.dir() / "full", program_path("stampguest"), kWebDir});
    RunOutcome outcome = quarnkit::testing::run_program(run);
    EXPECT_EQ(outcome.err, c.err) << c.behaviour;
    EXPECT_EQ(outcome.exit_status, 255) << c.behaviour;
    EXPECT_EQ(outcome.out, "") << c.behaviour;
    if (c.run_file != nullptr) {
      EXPECT_EQ(r.dir().read_file("full/web"), c.run_file) << c.behaviour;
    }
    EXPECT_EQ(r.reverse_link("42"), "(none)") << c.behaviour;
  }
}

TEST(Stampguest, RelativePathsAreTakenAsTheyStand) {
  // Working directory work/; the guest directory is given relative to it,
  // and the run link's relative target is resolved from work/ too, not from
  // the directory holding the link.
  Registry r;
  r.dir().make_dir("work/guests/web");
  r.dir().make_dir("guests");
  ASSERT_EQ(symlink("../x", (r.dir() / "work/guests/web/run").c_str()), 0);
  RunOutcome outcome = r.stamp("42", {"guests/web", "/bin/echo", "ran"}, {}, r.dir() / "work");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(r.dir().read_file("x"), "42\n");
  EXPECT_FALSE(r.exists("work/guests/x"));
  EXPECT_EQ(r.reverse_link("42"), "guests/web");
}

TEST(Stampguest, TheLongestRunLinkTargetIsUsedWhole) {
  // A target of 4095 bytes, the most a link can hold: cut by a byte, it
  // would name another file.
  Registry r;
  std::string target;
  while (target.size() < 4088) target += "./";
  target += "longrun";
  ASSERT_EQ(target.size(), 4095u);
  r.dir().make_dir("work");
  r.run_link(target);
  RunOutcome outcome = r.stamp("42", {kWebDir, "/bin/true"}, {}, r.dir() / "work");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(r.dir().read_file("work/longrun"), "42\n");
  EXPECT_FALSE(r.exists("work/longru"));
}

TEST(Stampguest, TheCommandIsNotSearchedInPath) {
  Registry r;
  r.dir().make_dir("work");
  r.dir().write_file("work/next", "#!/bin/sh\necho next \"$@\"\n", 0755);
  quarnkit::testing::ProgramRun how = quarnkit::testing::program_in("ctxsim", r.dir() / "work");
  how.env = std::vector<std::string>{"PATH=/bin:/usr/bin"};
  const auto row = [&r](const char* command, const std::string& out, const std::string& err, int status) {
    return CliCase{command, r.stamp_argv("42", {kWebDir, command, "a"}), out, err, status, "",
                   [&r] { EXPECT_EQ(r.dir().read_file("run/web"), "42\n") << "recorded before the command"; },
                   [&r] { unlink((r.dir() / "run/web").c_str()); }};
  };
  quarnkit::testing::expect_cli_cases(how, {
      row("next", "next a\n", "", 0),  // a bare name is a file of the working directory
      row("echo", "", "stampguest: execv(): No such file or directory\n", 255),
  });
}

}  // namespace
