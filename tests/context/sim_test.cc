// SPDX-License-Identifier: ISC
// The context library against the simulated kernel: what each wrapper sends
// (the simulator's log decodes the records by their offsets), what it makes
// of the answers, and the registry lookups that need a kernel's answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/context/sim_support.h"

namespace {

namespace qt = quarnkit::testing;
using Lines = std::vector<std::string>;

// The version and configuration queries as the simulator logs them, cut just before the result, so
// a case can append its answer (for instance "131845}", which is 0x20305) or match a log line by
// prefix whatever the answer was.
const std::string kVersionQuery = R"({"op":"kernel_version","cmd":"0x00000000","id":63,"result":)";
const std::string kConfigQuery = R"({"op":"kernel_config","cmd":"0x00010000","id":0,"result":)";

// The state root without its trailing slash, as a bind target.
std::string state_root() {
  // The state root is expected to end in a slash; substr drops its last byte so the bind target
  // names the directory itself.
  std::string root(quarnkit::kStateDir);
  return root.substr(0, root.size() - 1);
}

// Each case sets the simulated kernel's version and configuration, asks qc_probe about several
// features in one run, and compares the answers with one "feature: D -" line each; the errno
// column is "-" because the probe reports a feature's answer with error 0.
TEST(SimFeatures, AnsweredFromTheKernelsVersionAndConfiguration) {
  REQUIRE_SIM();
  struct Case {
    const char* behaviour;
    std::vector<std::string> scenario;
    std::vector<int> features;
    // Digit i answers features[i]: "100" for {3, 4, 5} means only feature 3 is present.
    std::string answers;  // one digit per feature
  };
  // With --fail on kernel_config and version 0x20305, feature 16 (configuration bit 10) reads as
  // absent while feature 4, which needs only a version above 0x10011, stays present: "01".
  const Case cases[] = {
      {"feature 4 needs more than 0x10011", {"--kernel-version", "0x10011"}, {3, 4, 5}, "100"},
      {"0x10012 has feature 4", {"--kernel-version", "0x10012"}, {3, 4, 5}, "111"},
      {"feature 9 below its range", {"--kernel-version", "0xffff"}, {9, 10}, "00"},
      {"feature 9 at its start", {"--kernel-version", "0x10000"}, {9, 10}, "11"},
      {"feature 9 at its end", {"--kernel-version", "0x1000f"}, {9, 7}, "10"},
      {"feature 9 after its range", {"--kernel-version", "0x10010"}, {9, 7}, "01"},
      {"feature 3 on any version", {"--kernel-version", "0"}, {3, 0}, "10"},
      {"nothing above 18", {"--kernel-version", "0x7fffffff", "--kernel-config", "0xffffffff"},
       {18, 19, 20, 1000}, "1000"},
      {"configuration bits 28 and 10", {"--kernel-version", "0", "--kernel-config", "0x10000400"},
       {14, 16}, "11"},
      {"configuration bits clear", {"--kernel-version", "0x20305", "--kernel-config", "0xefffdbff"},
       {14, 16, 15}, "001"},
      {"a failing configuration query counts as 0",
       {"--kernel-version", "0x20305", "--fail", "kernel_config=EPERM"}, {16, 4}, "01"},
      {"a failing version query answers no", {"--fail-version", "EPERM"}, {3, 16}, "00"},
      {"no extension answers no", {"--no-extension"}, {0, 3, 4, 14, 15, 16, 18}, "0000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::vector<std::string> steps;
    Lines expected;
    // Builds the step pairs "feature N" and the matching expected output line for each feature in
    // one pass.
    for (std::size_t i = 0; i < c.features.size(); ++i) {
      steps.insert(steps.end(), {"feature", std::to_string(c.features[i])});
      expected.push_back(std::string("feature: ") + c.answers[i] + " -");
    }
    qt::SimOutcome got = qt::probe_in_sim(c.scenario, steps);
    EXPECT_EQ(got.out, expected) << got.err;
    // Each question asks the version and then the configuration afresh.
    ASSERT_EQ(got.log.size(), 2 * c.features.size());
    // Even lines are version queries, odd ones configuration queries; only prefixes are compared
    // because the results differ per scenario.
    for (std::size_t i = 0; i < got.log.size(); ++i)
      EXPECT_TRUE(got.log[i].starts_with(i % 2 == 0 ? kVersionQuery : kConfigQuery)) << got.log[i];
  }
}

// The route is chosen from one version and one configuration query made before the first migrate;
// the second migrate asks nothing again. Bit 10 (0x400, logged as 1024) selects the record with
// the flags; otherwise 0x10012 or later gets the plain command; older kernels get ENOSYS without
// any migrate command.
TEST(SimMigrate, ThreeRoutesAndOneQuestionPerProcess) {
  REQUIRE_SIM();
  struct Case {
    const char* behaviour;
    std::vector<std::string> scenario;
    Lines out;
    Lines log;
  };
  // The record form's log lines carry "migrate_flags"; the plain form's carry none, since it sends
  // no flags.
  const std::string record_migrate = R"({"op":"ctx_migrate","cmd":"0x0b010001","id":)";
  const std::string plain_migrate = R"({"op":"ctx_migrate","cmd":"0x0b010000","id":)";
  // Without --kernel-version or --kernel-config the simulator answered 131845 (0x20305) and 1024,
  // as the first and fourth cases show. A failed version query makes both migrations fail with its
  // EPERM even though bit 10 is set. With count=1 only the one configuration query fails, and
  // version 0x10012 then picks the plain command. "task: 0" shows the process stayed outside
  // context 42 when no migrate command was sent.
  const Case cases[] = {
      {"configuration bit 10 sends the record with the flags", {"--kernel-config", "0x400"},
       {"migrate: 0 -", "migrate: -1 EPERM", "task: 42 -"},
       {kVersionQuery + "131845}", kConfigQuery + "1024}",
        record_migrate + R"(42,"migrate_flags":7,"result":0})",
        record_migrate + R"(43,"migrate_flags":0,"result":-1,"errno":"EPERM"})",
        R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})"}},
      {"newer kernels without the bit get the plain command",
       {"--kernel-version", "0x10012", "--kernel-config", "0"},
       {"migrate: 0 -", "migrate: -1 EPERM", "task: 42 -"},
       {kVersionQuery + "65554}", kConfigQuery + "0}", plain_migrate + R"(42,"result":0})",
        plain_migrate + R"(43,"result":-1,"errno":"EPERM"})",
        R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})"}},
      {"older kernels are refused without a migrate command",
       {"--kernel-version", "0x10011", "--kernel-config", "0"},
       {"migrate: -1 ENOSYS", "migrate: -1 ENOSYS", "task: 0 -"},
       {kVersionQuery + "65553}", kConfigQuery + "0}",
        R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":0})"}},
      {"a failed version query is remembered with its error", {"--fail-version", "EPERM"},
       {"migrate: -1 EPERM", "migrate: -1 EPERM", "task: 0 -"},
       {kVersionQuery + R"(-1,"errno":"EPERM"})", kConfigQuery + "1024}",
        R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":0})"}},
      {"a failed configuration query is remembered as 0",
       {"--kernel-version", "0x10012", "--fail", "kernel_config=EACCES,count=1"},
       {"migrate: 0 -", "migrate: -1 EPERM", "task: 42 -"},
       {kVersionQuery + "65554}", kConfigQuery + R"(-1,"errno":"EACCES"})", plain_migrate + R"(42,"result":0})",
        plain_migrate + R"(43,"result":-1,"errno":"EPERM"})",
        R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})"}},
  };
  // The second move, from inside context 42 to another, is refused: a
  // process in a context may not leave it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Steps: into 42 with flags 7, into 43 with flags 0, then the caller's own context (pid 0).
    qt::SimOutcome got = qt::probe_in_sim(c.scenario, {"migrate", "42", "7", "migrate", "43", "0", "task", "0"});
    EXPECT_EQ(got.out, c.out) << got.err;
    EXPECT_EQ(got.log, c.log);
  }
}

// Context 42 exists and does not end; context 7 does not exist, so wait and info on it fail with
// ESRCH. A failed info leaves the probe's fill values 0xdead and 0xbeef, printed as 57005 and
// 48879.
TEST(SimWrappers, RecordsAsTheKernelReadsThem) {
  REQUIRE_SIM();
  qt::SimOutcome got = qt::probe_in_sim(
      {"--context", "42,ends=never"},
      {"signal", "42", "1", "9", "map", "42", "/dev/null", "-", "0x12", "unmap", "42", "-", "/dev/zero", "3",
       "cflags", "42", "0", "0x100000000", "wait", "7", "info", "42", "info", "7"});
  EXPECT_EQ(got.out, (Lines{"signal: 0 -", "map: 0 -", "unmap: 0 -", "cflags: 0 -", "wait: -1 ESRCH",
                            "info: 0 - ctx=42 first_pid=-1", "info: -1 ESRCH ctx=57005 first_pid=48879"}))
      << got.err;
  // The log shows "-" arriving as null, flags 0x12 as 18, and the mask 0x100000000 as 4294967296,
  // so the mask keeps bits above 32.
  EXPECT_EQ(got.log, (Lines{
      R"({"op":"signal_ctx","cmd":"0x0c010000","id":42,"selector":1,"signal":9,"result":0})",
      R"({"op":"set_mapping","cmd":"0x06010000","id":42,"device":"/dev/null","target":null,"flags":18,"result":0})",
      R"({"op":"unset_mapping","cmd":"0x06020000","id":42,"device":null,"target":"/dev/zero","flags":3,"result":0})",
      R"({"op":"set_cflags","cmd":"0x34020000","id":42,"values":0,"mask":4294967296,"result":0})",
      R"({"op":"wait_exit","cmd":"0x30630000","id":7,"wait":[0,0],"result":-1,"errno":"ESRCH"})",
      R"({"op":"get_ctx_info","cmd":"0x2e050000","id":42,"result":0})",
      R"({"op":"get_ctx_info","cmd":"0x2e050000","id":7,"result":-1,"errno":"ESRCH"})",
  }));
}

// Both scenarios, with and without the extension, give the same answers and an empty log: contexts
// 0 and 1 are answered without asking the kernel, with first_pid -1.
TEST(SimWrappers, ContextsZeroAndOneNeedNoKernel) {
  REQUIRE_SIM();
  for (const std::vector<std::string>& scenario : {std::vector<std::string>{}, {"--no-extension"}}) {
    qt::SimOutcome got = qt::probe_in_sim(scenario, {"info", "0", "info", "1"});
    EXPECT_EQ(got.out, (Lines{"info: 0 - ctx=0 first_pid=-1", "info: 0 - ctx=1 first_pid=-1"})) << got.err;
    EXPECT_EQ(got.log, Lines{});
  }
}

// The name is 64 bytes and the probe fills its buffer with '#'. With 128 bytes the name, its NUL
// and 63 untouched fill bytes (128 - 65) show; with 10 bytes the name is cut with no NUL; with 65
// bytes the name and NUL fill it exactly.
TEST(SimWrappers, NameCopiesStopAtTheBufferOrAfterTheNul) {
  REQUIRE_SIM();
  const std::string name = "/" + std::string(63, 'n');  // 64 bytes, the longest
  qt::SimOutcome got = qt::probe_in_sim({"--context", "42,ends=never,name=" + name},
                                        {"name", "42", "128", "name", "42", "10", "name", "42", "65", "name", "7", "16"});
  EXPECT_EQ(got.out, (Lines{
      "name: 0 - [" + name + "\\0" + std::string(63, '#') + "]",
      "name: 0 - [" + name.substr(0, 10) + "]",
      "name: 0 - [" + name + "\\0]",
      "name: -1 ESRCH [" + std::string(16, '#') + "]",  // untouched on failure
  })) << got.err;
}

// Every kernel call fails with ENOSYS; info keeps its fill values, name leaves its four '#' bytes,
// and "select self" fails in the task-context query, whose label it returns.
TEST(SimWrappers, EveryCallFailsWithoutTheExtension) {
  REQUIRE_SIM();
  std::vector<std::string> steps = {"version", "config", "task", "0", "info", "5", "name", "5", "4",
                                    "signal", "5", "0", "9", "wait", "5", "map", "5", "/dev/null", "-", "2",
                                    "unmap", "5", "/dev/null", "-", "2", "cflags", "5", "0", "1",
                                    "migrate", "5", "0", "select", "self", "static"};
  qt::SimOutcome got = qt::probe_in_sim({"--no-extension"}, steps);
  EXPECT_EQ(got.out, (Lines{"version: -1 ENOSYS", "config: -1 ENOSYS", "task: -1 ENOSYS",
                            "info: -1 ENOSYS ctx=57005 first_pid=48879", "name: -1 ENOSYS [####]",
                            "signal: -1 ENOSYS", "wait: -1 ENOSYS", "map: -1 ENOSYS", "unmap: -1 ENOSYS",
                            "cflags: -1 ENOSYS", "migrate: -1 ENOSYS", "select: -1 ENOSYS qc_get_task_xid()"}))
      << got.err;
}

// ---- Registry lookups in a private registry -------------------------------

// A registry bound over the configuration root inside the simulated tree.
class SimRegistry {
 public:
  // The same layout as registry_test's Registry: the reverse-link directory under conf and an
  // empty state directory.
  SimRegistry() { dir_.make_dir("conf/.defaults/run.rev"); dir_.make_dir("state"); }
  std::vector<std::string> binds(bool with_state_dir = false) const {
    std::vector<std::string> options = qt::registry_bind(dir_ / "conf");
    // Only on request is the scratch state directory bound over the build's state root, which
    // old-style lookups read.
    if (with_state_dir) options.insert(options.end(), {"--bind", dir_ / "state" + ":" + state_root()});
    return options;
  }
  // What the guest's directory is called inside the simulated tree.
  static std::string quarn_dir(const std::string& name) { return std::string(quarnkit::kConfDir) + name; }
  void guest(const std::string& name) const { dir_.make_dir("conf/" + name + "/qdir"); }
  void file(const std::string& rel, const std::string& content) const { dir_.write_file("conf/" + rel, content); }
  // Links are made with the targets they have inside the simulated tree.
  void link(const std::string& target, const std::string& rel) const {
    // Targets are written as they resolve inside the simulated tree, so from the host these links
    // may dangle.
    ASSERT_EQ(symlink(target.c_str(), (dir_ / ("conf/" + rel)).c_str()), 0) << rel;
  }
  void running(const std::string& name, const std::string& number) const {
    // The run file lives under conf/.runfiles and the run link points at it through quarn_dir, so
    // it resolves only where conf is bound.
    file(".runfiles/" + name, number);
    link(quarn_dir(".runfiles/" + name), name + "/run");
  }
  // Guest web running in context 42, with 7 as its static number.
  void web_running_in_42() const {
    guest("web");
    running("web", "42\n");
    file("web/context", "7\n");
  }
  const qt::ScratchDir& dir() const { return dir_; }

 private:
  qt::ScratchDir dir_;
};

// "self" costs one get_task_xid query answered 42; the number "42" is taken as it stands, so only
// one query is logged.
TEST(SimRegistryLookups, SelfIsTheCallersContext) {
  REQUIRE_SIM();
  qt::SimOutcome got = qt::probe_in_sim({"--xid", "42"}, {"select", "self", "static", "select", "42", "static"});
  EXPECT_EQ(got.out, (Lines{"select: 42 - none", "select: 42 - none"})) << got.err;
  // A number never reaches the kernel.
  EXPECT_EQ(got.log, (Lines{R"({"op":"get_task_xid","cmd":"0x2e010000","id":0,"result":42})"}));
}

// Version 0x10011 lacks feature 4, whose absence registry_test reads as a kernel without context
// names, so only the reverse link can confirm a run file and no get_ctx_name query may appear.
TEST(SimRegistryLookups, RunFileConfirmedByTheReverseLinkOnKernelsWithoutNames) {
  REQUIRE_SIM();
  SimRegistry reg;
  reg.web_running_in_42();
  reg.link(SimRegistry::quarn_dir("web"), ".defaults/run.rev/42");
  reg.guest("other");
  reg.running("other", "42\n");  // 42 belongs to web
  const std::vector<std::string> old_kernel = {"--kernel-version", "0x10011"};
  const std::vector<std::string> steps = {"select", "web", "static", "select", "web", "dynamic",
                                          "select", "other", "dynamic", "select", SimRegistry::quarn_dir("web"), "dynamic"};

  qt::SimOutcome running = qt::probe_in_sim(qt::concat({old_kernel, reg.binds(), {"--context", "42,ends=never"}}), steps);
  // "other" names 42 in its run file, but the reverse link for 42 names web, so it is refused with
  // ESRCH; the path form of web resolves to the same guest.
  EXPECT_EQ(running.out, (Lines{"select: 42 - none", "select: 42 - none", "select: -1 ESRCH qc_getQuarnCtx",
                                "select: 42 - none"}))
      << running.err;
  for (const std::string& line : running.log) EXPECT_EQ(line.find("get_ctx_name"), std::string::npos) << line;

  // Once 42 is gone only the static number is left.
  qt::SimOutcome gone = qt::probe_in_sim(qt::concat({old_kernel, reg.binds()}), steps);
  // Without context 42 the info query for 42 fails first. Honouring the static number gives web 7;
  // the dynamic lookups fail with ESRCH.
  EXPECT_EQ(gone.out, (Lines{"select: 7 - none", "select: -1 ESRCH qc_getQuarnCtx", "select: -1 ESRCH qc_getQuarnCtx",
                             "select: -1 ESRCH qc_getQuarnCtx"}))
      << gone.err;
  ASSERT_FALSE(gone.log.empty());
  EXPECT_EQ(gone.log.front(), R"({"op":"get_ctx_info","cmd":"0x2e050000","id":42,"result":-1,"errno":"ESRCH"})");
}

// On the default kernel the context's name decides, and the reverse link naming "other" is
// ignored. "web/qdir/.." resolves to web's directory and matches; another guest's name refutes the
// run file, so the static 7 is used.
TEST(SimRegistryLookups, RunFileConfirmedByTheContextsName) {
  REQUIRE_SIM();
  SimRegistry reg;
  reg.web_running_in_42();
  // A stale reverse link must not matter where the kernel names contexts.
  reg.link(SimRegistry::quarn_dir("other"), ".defaults/run.rev/42");
  struct Case {
    const char* behaviour;
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"the name is the guest's directory", SimRegistry::quarn_dir("web"), "select: 42 - none"},
      {"the same directory by another path", SimRegistry::quarn_dir("web/qdir/.."), "select: 42 - none"},
      {"the name of another guest", SimRegistry::quarn_dir("other"), "select: 7 - none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    qt::SimOutcome got =
        qt::probe_in_sim(qt::concat({reg.binds(), {"--context", "42,ends=never,name=" + c.name}}), {"select", "web", "static"});
    EXPECT_EQ(got.out, Lines{c.answer}) << got.err;
    // The name query is the last kernel call of the lookup, made with which 0.
    EXPECT_EQ(got.log.back(),
              R"({"op":"get_ctx_name","cmd":"0x02020000","id":42,"which":0,"name":")" + c.name + R"(","result":0})");
  }
}

// The printed numbers match registry_test's styles: 3 by name, 2 old style, 4 by path, 0 unknown.
// A dangling qdir leaves a name unknown but a path selector still by path. "marked" has a context
// file, yet select fails with ESRCH because it is configured the legacy way.
TEST(SimRegistryLookups, StylesOnTheBuildsRegistryPaths) {
  REQUIRE_SIM();
  SimRegistry reg;
  reg.guest("web");
  reg.guest("a/b");
  reg.file("old.conf", "");
  reg.dir().make_dir("state/old");
  reg.dir().make_dir("conf/dangling");
  reg.link(reg.dir() / "nowhere", "dangling/qdir");
  reg.guest("marked");
  reg.file("marked/legacy", "");
  reg.file("marked/context", "3\n");
  // A path selector relative to the working directory.
  reg.dir().make_dir("cwd/guest");
  // A relative target, so the qdir link dangles wherever the tree is seen.
  ASSERT_EQ(symlink("nowhere", (reg.dir() / "cwd/guest/qdir").c_str()), 0);
  qt::SimOutcome got = qt::probe_in_sim(
      reg.binds(true),
      {"style", "web", "style", "a/b", "style", "old", "style", "dangling", "style", "./guest", "style", "../cwd/guest",
       "style", "marked", "select", "marked", "static", "style", "nobody"},
      reg.dir() / "cwd");
  EXPECT_EQ(got.out, (Lines{"style: 3 -", "style: 3 -", "style: 2 -", "style: 0 -", "style: 4 -", "style: 4 -",
                            "style: 2 -", "select: -1 ESRCH qc_getQuarnCtx", "style: 0 -"}))
      << got.err;
}

}  // namespace
