// SPDX-License-Identifier: ISC
// nodegate on the simulator: what the kernel receives (taken from the
// simulator's log), and every refusal in its check order with nothing sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnkit/build_settings.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::program_path;
using quarnkit::testing::ScratchDir;

// Used to build the guest directory path and the context name that the simulator is given in
// run().
const std::string kConfDir(quarnkit::kConfDir);
const std::string kTryHelp = "; try '--help' for more information\n";

std::string help_for(const std::string& shown_name) {
  std::string help = quarnkit::testing::with_build_settings(quarnkit::testing::test_data("nodegate/help.expected"));
  // Swaps the leading "Usage: nodegate" for the shown name, so help_for("ng") starts with "Usage:
  // ng".
  return help.replace(0, std::string("Usage: nodegate").size(), "Usage: " + shown_name);
}

TEST(Nodegate, HelpVersionAndTheOptionParsersComplaints) {
  // The shared startup cases expect "No xid specified" with status 1 when no xid is given.
  quarnkit::testing::expect_cli_cases(
      "nodegate", quarnkit::testing::startup_cases(
                      {"nodegate", help_for, "manages device mappings", "No xid specified" + kTryHelp, 1}));
  // The parser's messages use argv[0] as typed ("./ng", "/usr/sbin//nodegate"). --help wins over a
  // later unknown option but not an earlier one, and unique prefixes such as --he are accepted.
  quarnkit::testing::expect_cli_cases("nodegate", {
      {"help shows the invocation name as typed", {"/usr/sbin//nodegate", "--help"},
       help_for("/usr/sbin//nodegate"), "", 0},
      {"an abbreviated help after other options", {"ng", "--open", "--he"}, help_for("ng"), "", 0},
      {"help before an unknown option wins", {"ng", "--help", "--bogus"}, help_for("ng"), "", 0},
      {"an unknown long option", {"./ng", "--bogus", "--help"}, "",
       "./ng: unrecognized option '--bogus'\nTry './ng --help' for more information.\n", 1},
      {"an unknown short option", {"ng", "-h"}, "", "ng: invalid option -- 'h'\nTry 'ng --help' for more information.\n", 1},
      {"a missing argument", {"ng", "--open", "-x"}, "",
       "ng: option requires an argument -- 'x'\nTry 'ng --help' for more information.\n", 1},
      {"an argument to an option without one", {"ng", "--open=yes"}, "",
       "ng: option '--open' doesn't allow an argument\nTry 'ng --help' for more information.\n", 1},
  });
}

// A private registry seen as the configuration root: guest web runs in
// context 42 (its run file and the context's name agree), guest old is
// stopped and keeps a static number.
class Fixture {
 public:
  Fixture() {
    dir_.make_dir("reg/web/qdir");
    dir_.make_dir("reg/old/qdir");
    dir_.make_dir("reg/.defaults/run.rev");
    dir_.write_file("run/web", "42\n");
    // reg/web/run links to a run file holding 42, the same context the simulator is told about in
    // run().
    EXPECT_EQ(symlink((dir_ / "run/web").c_str(), (dir_ / "reg/web/run").c_str()), 0);
    // The stopped guest's static number; the selector ":old" resolves to it.
    dir_.write_file("reg/old/context", "7\n");
  }

  // nodegate under the simulator; the outcome, and the mapping calls of the
  // log with their "pid" field cut off.
  struct Result {
    quarnkit::testing::RunOutcome outcome;
    std::vector<std::string> mapping_calls;
  };
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& sim_options) const {
    using quarnkit::testing::concat;
    // Log options, then the scratch reg bound as the registry, then a context 42 named after web's
    // directory, then the row's own simulator options last.
    std::vector<std::string> options = concat({log_.options(), quarnkit::testing::registry_bind(dir_ / "reg"),
                                               {"--context", "42,ends=never,name=" + kConfDir + "web"}, sim_options});
    ProgramRun run = quarnkit::testing::sim_run(options, concat({{program_path("nodegate")}, args}));
    Result result{quarnkit::testing::run_program(run), {}};
    for (const std::string& line : log_.take()) {
      // Keeps only set_mapping and unset_mapping lines.
      if (line.find("mapping\"") == std::string::npos) continue;
      std::size_t op = line.find("\"op\"");
      // A line without an "op" field is kept whole, so it still shows up as a mismatch.
      result.mapping_calls.push_back(op == std::string::npos ? line : line.substr(op));
    }
    return result;
  }

 private:
  ScratchDir dir_;
  quarnkit::testing::SimLog log_;
};

struct Row {
  const char* behaviour;
  std::vector<std::string> args;
  std::string mapping_call;  // as logged from "op" on; "" when none may be made
  std::string err = {};
  int status = 0;
  std::vector<std::string> sim_options = {};
};

void expect_rows(const std::vector<Row>& rows) {
  // A single fixture serves every row.
  Fixture fixture;
  for (const Row& row : rows) {
    Fixture::Result result = fixture.run(row.args, row.sim_options);
    EXPECT_EQ(result.outcome.err, row.err) << row.behaviour;
    // No row expects anything on standard output.
    EXPECT_EQ(result.outcome.out, "") << row.behaviour;
    EXPECT_EQ(result.outcome.exit_status, row.status) << row.behaviour;
    std::vector<std::string> expected_calls;
    // At most one mapping call is expected per row; an empty mapping_call means none may be
    // logged.
    if (!row.mapping_call.empty()) expected_calls.push_back(row.mapping_call);
    EXPECT_EQ(result.mapping_calls, expected_calls) << row.behaviour;
  }
}

// device and target arrive as JSON text, either null or a quoted string, and flags are written in
// decimal. For example, set("42", R"("a")", "null", 3) ends with "flags":3,"result":0}.
std::string set(const std::string& id, const std::string& device, const std::string& target, unsigned flags) {
  return R"("op":"set_mapping","cmd":"0x06010000","id":)" + id + R"(,"device":)" + device + R"(,"target":)" +
         target + R"(,"flags":)" + std::to_string(flags) + R"(,"result":0})";
}
std::string unset(const std::string& id, const std::string& device, const std::string& target, unsigned flags) {
  return R"("op":"unset_mapping","cmd":"0x06020000","id":)" + id + R"(,"device":)" + device + R"(,"target":)" +
         target + R"(,"flags":)" + std::to_string(flags) + R"(,"result":0})";
}

// From these rows: --create is 0x1, --open 0x2 and --remap 0x10, so -ocr gives 0x13. --flags
// values are ORed in and cut to 32 bits, so 0x100000020 with -o gives 0x22. "1k" is 1000, "1K" is
// 1024, and "010" is octal 8.
TEST(Nodegate, WhatTheKernelReceives) {
  // Selectors: -5 becomes 2^32 - 5 = 4294967291, web resolves to 42 through its run file, and :old
  // to 7. With the simulator option --xid 9, self becomes 9, and the set is still sent and refused
  // with EPERM.
  expect_rows({
      {"set is the default", {"--xid", "42", "--device", "/dev/a"}, set("42", R"("/dev/a")", "null", 0)},
      {"the last of set and unset wins", {"-x", "42", "--set", "--unset", "-d", "/dev/a"},
       unset("42", R"("/dev/a")", "null", 0)},
      {"the last of unset and set wins", {"-x", "42", "--unset", "--set", "-d", "/dev/a"},
       set("42", R"("/dev/a")", "null", 0)},
      {"remap with both paths",
       {"--xid", "42", "--set", "--open", "--device", "/dev/hda1", "--target", "/dev/qroot1", "--remap"},
       set("42", R"("/dev/hda1")", R"("/dev/qroot1")", 0x12)},
      {"a target alone: the device is absent", {"--xid", "42", "--set", "--open", "--create", "--target", "/dev/null"},
       set("42", "null", R"("/dev/null")", 0x3)},
      {"a device alone: the target is absent", {"--xid", "43", "--set", "--open", "--create", "--device", "/dev/null"},
       set("43", R"("/dev/null")", "null", 0x3)},
      {"clustered short options and attached arguments", {"-x42", "-ocr", "-dA", "-tB"},
       set("42", R"("A")", R"("B")", 0x13)},
      {"abbreviated long options with =", {"--xi=42", "--unse", "--dev=/dev/a", "--cr"},
       unset("42", R"("/dev/a")", "null", 0x1)},
      {"the last device and target win", {"-x", "42", "-d", "a", "-d", "b", "-t", "c", "-t", "d"},
       set("42", R"("b")", R"("d")", 0)},
      {"paths pass unchanged", {"-x", "42", "-d", "rel/\"quoted\" dev", "-t", ""},
       set("42", R"("rel/\"quoted\" dev")", R"("")", 0)},
      {"--flags with a suffix", {"-x", "42", "-f", "1k", "-d", "a"}, set("42", R"("a")", "null", 1000)},
      {"--flags 16 remaps without demanding a target", {"-x", "42", "-f", "16", "-d", "a"},
       set("42", R"("a")", "null", 16)},
      {"every --flags is ORed in", {"-x", "42", "--flags", "3", "--flags=16", "-d", "a"},
       set("42", R"("a")", "null", 19)},
      {"hexadecimal, octal and 1024-suffixed flags", {"-x", "42", "-f", "0x100", "-f", "010", "-f", "1K", "-d", "a"},
       set("42", R"("a")", "null", 0x100 | 010 | 1024)},
      {"only the low 32 bits count", {"-x", "42", "-f", "4294967296", "-f", "0x100000020", "-o", "-d", "a"},
       set("42", R"("a")", "null", 0x22)},
      {"flags beside the option bits", {"-x", "42", "-f", "0x80000000", "-ocr", "-d", "a", "-t", "b"},
       set("42", R"("a")", R"("b")", 0x80000013u)},
      {"the last --xid wins", {"-x", "7", "-x", "42", "-d", "a"}, set("42", R"("a")", "null", 0)},
      {"a negative selector is taken as its 32-bit value", {"-x", "-5", "-d", "a"},
       set("4294967291", R"("a")", "null", 0)},
      {"self is the caller's context, whose devices only the host may map", {"-x", "self", "-d", "a"},
       R"("op":"set_mapping","cmd":"0x06010000","id":9,"device":"a","target":null,"flags":0,"result":-1,"errno":"EPERM"})",
       "qc_set_mapping(): Operation not permitted\n", 1, {"--xid", "9"}},
      {"a running guest by its name", {"--xid", "web", "-d", "a"}, set("42", R"("a")", "null", 0)},
      {"a running guest by its directory", {"--xid", kConfDir + "web", "-d", "a"}, set("42", R"("a")", "null", 0)},
      {"a stopped guest by its static number", {"--xid", ":old", "-d", "a"}, set("7", R"("a")", "null", 0)},
      {"the kernel refuses the set", {"-x", "42", "-d", "a"},
       R"("op":"set_mapping","cmd":"0x06010000","id":42,"device":"a","target":null,"flags":0,"result":-1,"errno":"EPERM"})",
       "qc_set_mapping(): Operation not permitted\n", 1, {"--fail", "set_mapping=EPERM"}},
      {"the kernel refuses the unset", {"-x", "42", "-u", "-t", "b"},
       R"("op":"unset_mapping","cmd":"0x06020000","id":42,"device":null,"target":"b","flags":0,"result":-1,"errno":"ENOENT"})",
       "qc_unset_mapping(): No such file or directory\n", 1, {"--fail", "unset_mapping=ENOENT"}},
  });
}

TEST(Nodegate, RefusalsComeInTheirCheckOrderAndSendNothing) {
  const std::string remap = "Remapping specified without a target" + kTryHelp;
  const std::string no_xid = "No xid specified" + kTryHelp;
  const std::string unused = "Unused argument(s)" + kTryHelp;
  const std::string missing = "Device and target are missing" + kTryHelp;
  // Closes the quoted value and adds the help hint, so a bad value reads as "Invalid flags
  // argument: '1x'; try '--help' ...".
  const std::string invalid_close = "'" + kTryHelp;
  // Checks come in this order: remap without a target, a missing xid, leftover words, then neither
  // path. A bad --flags and an xid that fails to resolve are reported while options are still
  // read, before --help takes effect.
  expect_rows({
      {"remap alone", {"--remap"}, "", remap, 1},
      {"remap with a device but no target", {"--remap", "--device", "a", "word"}, "", remap, 1},
      {"remap checked before the xid", {"-r", "-x", "42"}, "", remap, 1},
      {"a lone word", {"word"}, "", no_xid, 1},
      {"paths but no xid", {"--set", "-d", "a", "-t", "b"}, "", no_xid, 1},
      {"parsing stops at the first word", {"--xid", "42", "--set", "word", "--open", "-d", "a"}, "", unused, 1},
      {"a word after --", {"--xid", "42", "-d", "a", "--", "-o"}, "", unused, 1},
      {"unused arguments checked before the paths", {"--xid", "42", "-"}, "", unused, 1},
      {"neither device nor target", {"--xid", "42", "--set", "--open"}, "", missing, 1},
      {"a negative flags value", {"-f", "-1", "-x", "42", "-d", "a"}, "", "Invalid flags argument: '-1" + invalid_close, 1},
      {"an empty flags value", {"--flags="}, "", "Invalid flags argument: '" + invalid_close, 1},
      {"a letter that is no suffix", {"-f", "1x"}, "", "Invalid flags argument: '1x" + invalid_close, 1},
      {"two suffixes", {"-f", "1kk"}, "", "Invalid flags argument: '1kk" + invalid_close, 1},
      {"a suffix alone", {"-f", "k"}, "", "Invalid flags argument: 'k" + invalid_close, 1},
      {"bad flags end the run before help", {"-f", "0x", "--help"}, "", "Invalid flags argument: '0x" + invalid_close, 1},
      {"an impossible number", {"--xid", "-1", "-d", "a"}, "", "nodegate: qc_xidopt2xid(\"-1\"): Invalid argument\n", 1},
      {"an unknown guest is resolved before help", {"--xid", "nobody", "--help"}, "",
       "nodegate: qc_xidopt2xid(\"nobody\"): No such file or directory\n", 1},
      {"a colon forces a name lookup", {"--xid", ":42", "-d", "a"}, "",
       "nodegate: qc_xidopt2xid(\":42\"): No such file or directory\n", 1},
      {"self on a kernel without the extension", {"--xid", "self", "-d", "a"}, "",
       "nodegate: qc_xidopt2xid(\"self\"): Function not implemented\n", 1, {"--no-extension"}},
  });
}

}  // namespace
