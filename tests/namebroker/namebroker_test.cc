// SPDX-License-Identifier: ISC
// namebroker as its starter sees it: command lines, the request protocol on
// descriptors 0, 1 and 3, the context step in the simulator's log, the
// privilege drop, detaching, and answers that follow the guest's files.
#include <fcntl.h>
#include <grp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "programs/namebroker/account_file.h"
#include "tests/namebroker/broker_session.h"
#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"

namespace {

namespace qt = quarnkit::testing;

// ---- Wire bytes ---------------------------------------------------------

std::string le32(std::uint32_t value) {
  // Copies the value's bytes in host order. On a little-endian host 5 becomes 05 00 00 00, the
  // layout these tests expect for lengths in requests and ids in answers.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
// A lookup request is the command byte, then the name's length in four bytes, then the name. On a
// little-endian host user("ab") is the 7 bytes 'P', 02 00 00 00, 'a', 'b'. The length comes from
// the std::string, so a name with a zero byte inside is sent whole.
std::string lookup(char command, const std::string& name) {
  return command + le32(static_cast<std::uint32_t>(name.size())) + name;
}
std::string user(const std::string& name) { return lookup('P', name); }
std::string group(const std::string& name) { return lookup('G', name); }
// A found answer is five bytes: a one byte, then the id. This is why every exchange() below reads
// 5 bytes for each lookup.
std::string found(std::uint32_t id) { return "\x01" + le32(id); }
// The length 5 is given explicitly because the literal starts with a zero byte, and without it the
// string would be empty. It is the same size as a found answer.
const std::string kNotFound("\x00\xff\xff\xff\xff", 5);

// Turns each byte into two lowercase hex digits and a space, so "\x01" gives "01 ". Answers are
// compared as these texts so that gtest's failure output shows zero bytes and exact lengths.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
    text += ' ';
  }
  return text;
}

// ---- The guest's root ---------------------------------------------------

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "broken line without fields\n"
    ":x:5:5:empty name:/:/bin/sh\n"
    "badid:x:12x:100::/:/bin/sh\n"
    "short:x:13:100\n"
    "#commented:x:14:100::/:/bin/sh\n"
    "  lead:x:1501:100:g:/h:/bin/sh\n"
    "blank:x: 1504:1:::\n"
    "plus:x:+1505:1:::\n"
    "-minus:x:1508:1:::\n"
    "minus:x:1509:1:::\n"
    "+plus:x:1510:1:::\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
    "alice:x:2000:2000:Second Alice:/home/alice2:/bin/sh\n";

// These lines cover a repeated name (staff, where the first entry, 50, must win), a name after a
// tab, a line that stops after its gid, and a line with an empty gid.
const std::string kGroup =
    "root:x:0:\n"
    "staff:x:50:alice\n"
    "staff:x:51:\n"
    "users:x:100:\n"
    "\tg2:x:101:\n"
    "nomembers:x:52\n"
    "bad:x::\n";

// A guest root the unprivileged broker can read: /etc/passwd and /etc/group.
struct GuestRoot {
  qt::ScratchDir dir;

  GuestRoot(const std::string& passwd = kPasswd, const std::string& group_file = kGroup) {
    // Opens the scratch directory to other users. The broker serves as uid 99 by default, or as
    // the -u value, and must still reach etc/ beneath it.
    chmod(dir.path().c_str(), 0755);
    dir.make_dir("etc");
    dir.write_file("etc/passwd", passwd);
    dir.write_file("etc/group", group_file);
  }
  std::string path() const { return dir.path(); }
  // Gives a path inside the guest root; root / "etc/passwd" names the passwd file the broker
  // reads.
  std::string operator/(const std::string& relative) const { return dir / relative; }
};

// The broker under ctxsim with the whole request stream on standard input
// and its ready marks captured from descriptor 3.
qt::ProgramRun broker_run(const std::vector<std::string>& ctxsim_options,
                          const std::vector<std::string>& broker_options, const std::string& stream) {
  // The broker's own path comes first in the command list, so ctxsim runs it with broker_options
  // after it.
  qt::ProgramRun run = qt::sim_run(ctxsim_options, qt::concat({{qt::program_path("namebroker")}, broker_options}));
  run.stdin_data = stream;
  // Descriptor 3 is collected as well; its bytes are the ready marks the protocol tests count.
  run.capture_fds = {3};
  run.env = qt::environment_for_confined_program();
  run.timeout_ms = 20000;
  return run;
}

// ---- Command lines ------------------------------------------------------

TEST(Namebroker, CommandLines) {
  // The usage line repeats argv[0] as given, so the expected help text is built for each
  // invocation name.
  const auto help_for = [](const std::string& argv0) {
    return qt::with_build_settings("Usage:  " + argv0 +
                                   " [-c <ctx>] [-u <uid>] [-g <gid>] [-r <chroot>] [-s] [-n]\n"
                                   "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
  };
  const std::string version = qt::with_build_settings(
      "namebroker -- NSS resovler for pkgshim\n"
      "This program is part of quarnkit @QUARNKIT_VERSION@\n");
  // The option parser's complaints use argv[0] ("nb"), while the program's own errors below start
  // with "namebroker:" whatever argv[0] is.
  const std::string try_help = "Try 'nb --help' for more information.\n";
  const std::string no_chroot = "No chroot specified; aborting...\n";
  const std::string no_operands = "No further options allowed; aborting ...\n";
  qt::ScratchDir dir;
  // A path inside a fresh scratch directory that is never created, so chroot to it or below it
  // fails with ENOENT.
  const std::string missing = dir / "missing";
  auto bad_number = [](const std::string& text, const std::string& option) {
    return "namebroker: invalid number '" + text + "' for " + option +
           "; try '--help' for more information\n";
  };
  const std::string no_migrate =
      "namebroker: can not change context: migrate kernel feature missing and 'compat' API disabled\n";
  // The shared startup cases get the program name, the help builder, the banner's tag line, and
  // the error text and status 1 expected when no root is given.
  qt::expect_cli_cases("namebroker",
                       qt::startup_cases({"namebroker", help_for, "NSS resovler for pkgshim", no_chroot, 1}));
  // Each case lists argv, expected stdout, stderr and exit status. When a run gets as far as the
  // context step, its error names a qc_ call. That shows option parsing accepted " 1000", "+1000x"
  // and "3000000000". A bad -u is reported even when the -r root is missing, so numbers are
  // checked before chroot.
  qt::expect_cli_cases("namebroker", {
      {"help acts before a missing -r", {"/usr/sbin/namebroker", "-n", "--help", "extra"},
       help_for("/usr/sbin/namebroker"), "", 0},
      {"the banner names the program, whatever argv[0] is", {"nb", "--version"}, version, "", 0},
      {"help has no short form", {"nb", "-h"}, "", "nb: invalid option -- 'h'\n" + try_help, 1},
      {"an unknown long option", {"nb", "--bogus"}, "", "nb: unrecognized option '--bogus'\n" + try_help, 1},
      {"a missing argument", {"nb", "-r"}, "", "nb: option requires an argument -- 'r'\n" + try_help, 1},
      {"no -r", {"nb", "-n", "-s"}, "", no_chroot, 1},
      {"-F and -C take any text and change nothing", {"nb", "-F", "x", "-C", "-7", "-F99"}, "", no_chroot, 1},
      {"an operand after the options", {"nb", "-r", "/", "extra"}, "", no_operands, 1},
      {"an operand after --", {"nb", "-r", "/", "--", "-n"}, "", no_operands, 1},
      {"operands are judged before the missing -r", {"nb", "extra"}, "", no_operands, 1},
      {"a user id that is no number", {"nb", "-u", "nobody", "-r", "/"}, "", bad_number("nobody", "-u"), 1},
      {"an empty context id", {"nb", "-c", "", "-r", "/"}, "", bad_number("", "-c"), 1},
      {"a sign without digits", {"nb", "-c", " -", "-r", "/"}, "", bad_number(" -", "-c"), 1},
      {"a context id beyond 32 bits", {"nb", "-c4294967296", "-r", "/"}, "", bad_number("4294967296", "-c"), 1},
      {"numbers read like atoi: blanks, a sign, trailing text",
       {"nb", "-u", " 1000", "-g", "+1000x", "-c", "3000000000", "-r", "/", "-s"}, "",
       "namebroker: qc_set_cflags(): Function not implemented\n", 1},
      {"the number is refused before the root changes", {"nb", "-r", missing, "-u", "x"}, "",
       bad_number("x", "-u"), 1},
      {"a missing root directory", {"nb", "-r", missing + "/guest"}, "",
       "namebroker: chroot(): No such file or directory\n", 1},
      {"a kernel without the extension cannot migrate", {"nb", "-r", "/", "-u", "-1"}, "", no_migrate, 1},
      {"nor clear the flag", {"nb", "-r", "/", "-s"}, "",
       "namebroker: qc_set_cflags(): Function not implemented\n", 1},
  });
}

// ---- The request protocol -----------------------------------------------

struct ProtocolCase {
  const char* behaviour;
  std::string stream;
  std::string answers;     // on descriptor 1
  // One mark comes before the first request, and one after each request other than Q, answered or
  // not, even one cut short by end of input. Two lookups give 3; the four closes "Cp" "Cg" "Cx"
  // "C." plus two lookups give 7.
  std::size_t marks;       // "." bytes on descriptor 3
};

TEST(Namebroker, RequestProtocol) {
  GuestRoot root;
  // 4095 bytes is still read and answered (not found here). A length of 4096 is refused without
  // reading any name, as a later case shows.
  const std::string longest_name(4095, 'a');
  // In the 4096 case the five header bytes are consumed and the '.' after them is read as a ping.
  // In the huge-length case 'x' becomes an unknown command answered with '?', and then the root
  // lookup runs.
  const std::vector<ProtocolCase> cases = {
      {"nothing but end of input", "", "", 1},
      {"a user with id 1000", user("alice"), found(1000), 2},
      {"id 0 is a found answer", user("root"), found(0), 2},
      {"an unknown user", user("mallory"), kNotFound, 2},
      {"a group", group("users"), found(100), 2},
      {"the first entry with a name wins", user("alice") + group("staff"), found(1000) + found(50), 3},
      {"users and groups are separate", group("alice") + user("users"), kNotFound + kNotFound, 3},
      {"a name differing in case", user("Alice"), kNotFound, 2},
      {"the empty name, as the line with an empty name gives it", user(""), found(5), 2},
      {"a passwd line that ends after its gid", user("short"), found(13), 2},
      {"malformed lines are skipped",
       user("badid") + user("#commented") + user("broken line without fields") + group("bad"),
       kNotFound + kNotFound + kNotFound + kNotFound, 5},
      {"white space before a name is skipped", user("lead") + group("g2"), found(1501) + found(101), 3},
      {"ids as strtoul reads them", user("blank") + user("plus"), found(1504) + found(1505), 3},
      {"a group line without its members", group("nomembers"), found(52), 2},
      {"\"-\" and \"+\" entries are never answered", user("-minus") + user("minus") + user("+plus"),
       kNotFound + found(1509) + kNotFound, 4},
      {"a name ends at its first zero byte", user(std::string("alice\0xyz", 9)), found(1000), 2},
      {"the longest name", user(longest_name), kNotFound, 2},
      {"a length of 4096 is not answered; the next byte is a command", "P" + le32(4096) + ".", ".", 3},
      {"a huge length does not make the broker wait for the name", "G" + le32(0xFFFFFFFF) + "x" + user("root"),
       "?" + found(0), 4},
      {"end of input inside a name", "P" + le32(5) + "ali", kNotFound, 2},
      {"end of input inside the length", std::string("P\x05\x00", 3), "", 2},
      {"close requests answer nothing; their second byte is not a command",
       "Cp" "Cg" "Cx" "C." + user("alice") + group("root"), found(1000) + found(0), 7},
      {"a close request cut by end of input", "C", "", 2},
      {"ping", "..", "..", 3},
      {"unknown commands", std::string("xp\0", 3), "???", 4},
      {"quit ends at once, without a mark", "Q" + user("alice"), "", 1},
      {"quit after other requests", "." + user("root") + "Q.", "." + found(0), 3},
  };
  // Each case starts a fresh broker with -n over the same guest root and feeds it the whole stream
  // at once. Standard output must match byte for byte, and standard error must stay empty.
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    qt::RunOutcome got = qt::run_program(broker_run({}, {"-r", root.path(), "-n"}, c.stream));
    EXPECT_EQ(hex(got.out), hex(c.answers));
    EXPECT_EQ(got.captured[3], std::string(c.marks, '.'));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

// Writes that reach no reader: a descriptor that is not open or not open
// for writing, a closed standard descriptor (held for the program by one
// that takes no data), and a pipe whose reader is gone (no SIGPIPE death).
// A closed descriptor 0 likewise makes the first read fail.
void replace_by_pipe_without_reader(int fd) {
  int ends[2];
  // This runs in the forked child before exec, so it ends the child with status 126 rather than
  // failing an assertion.
  if (pipe(ends) != 0) _exit(126);
  dup2(ends[1], fd);
  // With the only read end closed, every later write to fd fails with EPIPE, which the expected
  // "Broken pipe" message reports.
  close(ends[0]);
  // If pipe() returned fd itself because that descriptor was free, dup2 did nothing, and closing
  // the end would take the pipe away again.
  if (ends[1] != fd) close(ends[1]);
}

TEST(Namebroker, FailedReadsAndWritesAreFatal) {
  struct Case {
    const char* behaviour;
    std::function<void()> before_exec;
    std::string request;
    std::string mark;  // the first mark, when descriptor 3 is open
    std::string err;
  };
  const std::string bad_descriptor = "namebroker: write(): Bad file descriptor\n";
  const std::string broken_pipe = "namebroker: write(): Broken pipe\n";
  // close(1) followed by open() puts /dev/null, read-only, at descriptor 1, the lowest free one.
  // When the marks' own descriptor is broken, next_mark() gets nothing. Otherwise the first mark
  // arrives before the failing write, and every case ends with status 1.
  const std::vector<Case> cases = {
      {"descriptor 3 not open", [] { close(3); }, user("alice"), "", bad_descriptor},
      {"descriptor 1 open for reading only", [] { close(1), open("/dev/null", O_RDONLY); }, ".", ".",
       bad_descriptor},
      {"descriptor 1 closed", [] { close(1); }, ".", ".", bad_descriptor},
      {"the answers' reader gone", [] { replace_by_pipe_without_reader(1); }, user("alice"), ".", broken_pipe},
      {"the marks' reader gone", [] { replace_by_pipe_without_reader(3); }, ".", "", broken_pipe},
      {"descriptor 0 closed", [] { close(0); }, "", ".", "namebroker: read(): Bad file descriptor\n"},
  };
  GuestRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The session takes the ctxsim options, the broker options and the hook run in the child
    // before exec.
    qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}, c.before_exec});
    broker.send(c.request);
    EXPECT_EQ(broker.next_mark(), c.mark);
    qt::BrokerEnd end = broker.finish();
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.exit_status, 1);
  }
}

TEST(Namebroker, FirstMarkComesBeforeAnyRequest) {
  GuestRoot root;
  qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}});
  // The mark is asked for before anything is sent, so it cannot be a reply to a request.
  ASSERT_EQ(broker.next_mark(), ".");
  EXPECT_EQ(hex(broker.exchange(user("alice"), 5)), hex(found(1000)));
  EXPECT_EQ(broker.exchange(".", 1), ".");
  broker.send("Q");
  // After Q no further mark is written, so next_mark() comes back empty.
  EXPECT_EQ(broker.next_mark(), "");
  qt::BrokerEnd end = broker.finish();
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.exit_status, 0);
}

// ---- Entering the context -----------------------------------------------

struct ContextCase {
  const char* behaviour;
  std::vector<std::string> ctxsim_options;
  std::vector<std::string> broker_options;
  std::vector<std::string> calls;  // the context-changing calls logged, in order
  std::string err;
  int status;
};

TEST(Namebroker, ContextStep) {
  GuestRoot root;
  const std::string migrate_missing =
      "namebroker: can not change context: migrate kernel feature missing and 'compat' API disabled\n";
  // 4294967295 is 2^32 - 1, the id logged when no -c is given. 4294967296 is 1 << 32, the mask
  // that clears flag bit 32. " 3000000000th" is read like atoi: the leading blank and the trailing
  // letters are ignored.
  const std::vector<ContextCase> cases = {
      {"migrate with a record", {}, {"-c", "42"},
       {R"({"op":"ctx_migrate","cmd":"0x0b010001","id":42,"migrate_flags":0,"result":0})"}, "", 0},
      {"a context id above 2^31, read like atoi", {}, {"-c", " 3000000000th"},
       {R"({"op":"ctx_migrate","cmd":"0x0b010001","id":3000000000,"migrate_flags":0,"result":0})"}, "", 0},
      {"without -c the id is all bits set", {}, {},
       {R"({"op":"ctx_migrate","cmd":"0x0b010001","id":4294967295,"migrate_flags":0,"result":0})"}, "", 0},
      {"an older kernel migrates without a record", {"--kernel-version", "0x10012", "--kernel-config", "0"},
       {"-c", "7"}, {R"({"op":"ctx_migrate","cmd":"0x0b010000","id":7,"result":0})"}, "", 0},
      {"-s clears flag bit 32 instead of migrating", {}, {"-s", "-c", "42"},
       {R"({"op":"set_cflags","cmd":"0x34020000","id":42,"values":0,"mask":4294967296,"result":0})"}, "", 0},
      {"-s needs no migrate feature", {"--kernel-version", "0x10011"}, {"-s"},
       {R"({"op":"set_cflags","cmd":"0x34020000","id":4294967295,"values":0,"mask":4294967296,"result":0})"},
       "", 0},
      {"the migrate feature missing", {"--kernel-version", "0x10011"}, {"-c", "42"}, {}, migrate_missing, 1},
      {"a failed migration", {"--fail", "ctx_migrate=EPERM"}, {"-c", "42"},
       {R"({"op":"ctx_migrate","cmd":"0x0b010001","id":42,"migrate_flags":0,"result":-1,"errno":"EPERM"})"},
       "namebroker: qc_ctx_migrate(): Operation not permitted\n", 1},
      {"a failed flag change", {"--fail", "set_cflags=ESRCH"}, {"-s", "-c", "42"},
       {R"({"op":"set_cflags","cmd":"0x34020000","id":42,"values":0,"mask":4294967296,"result":-1,"errno":"ESRCH"})"},
       "namebroker: qc_set_cflags(): No such process\n", 1},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    qt::ScratchDir logs;
    // The log goes to a fresh directory for each case, so only this run's calls are read.
    std::vector<std::string> ctxsim_options = {"--log", logs / "calls.log"};
    ctxsim_options.insert(ctxsim_options.end(), c.ctxsim_options.begin(), c.ctxsim_options.end());
    std::vector<std::string> broker_options = {"-r", root.path(), "-n"};
    broker_options.insert(broker_options.end(), c.broker_options.begin(), c.broker_options.end());
    qt::RunOutcome got = qt::run_program(broker_run(ctxsim_options, broker_options, ""));
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.exit_status, c.status);
    // The first mark appears only when the context step succeeded. A failed step exits with status
    // 1 before writing it.
    EXPECT_EQ(got.captured[3], c.status == 0 ? "." : "");

    std::vector<std::string> calls;
    std::string log = logs.read_file("calls.log");
    // Splits the log into lines. A last line without '\n' is still taken, because find gives npos
    // and substr then takes the rest.
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      start = end == std::string::npos ? log.size() : end + 1;
      if (line.find("\"op\":\"ctx_migrate\"") == std::string::npos &&
          line.find("\"op\":\"set_cflags\"") == std::string::npos)
        continue;
      // Drops the first field up to its comma and puts the brace back, so
      // {"x":1,"op":"ctx_migrate",...} becomes {"op":"ctx_migrate",...}. The expected lines
      // therefore need not know that field.
      calls.push_back("{" + line.substr(line.find(',') + 1));
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// ---- Privileges ---------------------------------------------------------

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  // Status values follow a tab, so both ends are stripped of spaces and tabs; an empty Groups line
  // trims to "".
  return text;
}

TEST(Namebroker, ServesWithoutPrivileges) {
  struct Case {
    const char* behaviour;
    std::vector<std::string> options;
    std::string uid;
    std::string gid;
  };
  // Each Uid and Gid status line lists four ids: real, effective, saved and file system. All four
  // must equal the requested value.
  const std::vector<Case> cases = {
      {"user and group 99 by default", {}, "99\t99\t99\t99", "99\t99\t99\t99"},
      {"the given user and group", {"-u", "1000", "-g", "1001"}, "1000\t1000\t1000\t1000", "1001\t1001\t1001\t1001"},
      {"root stays root when asked to", {"-u", "0", "-g", "0"}, "0\t0\t0\t0", "0\t0\t0\t0"},
  };
  GuestRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::vector<std::string> options = {"-r", root.path(), "-n"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    // The test's own supplementary groups must not survive into the broker.
    qt::BrokerSession broker({{}, options, [] {
                            gid_t groups[] = {4, 24, 27};
                            // This runs in the child before exec, so the broker starts with these
                            // three supplementary groups and must drop them.
                            setgroups(3, groups);
                          }});
    ASSERT_EQ(broker.next_mark(), ".");
    pid_t pid = broker.first_caller();
    ASSERT_GT(pid, 0);
    // The pid comes from first_caller() and is checked only after the first mark, so the broker
    // has already changed its ids.
    EXPECT_EQ(trimmed(qt::proc_status_line(pid, "Uid")), c.uid);
    EXPECT_EQ(trimmed(qt::proc_status_line(pid, "Gid")), c.gid);
    EXPECT_EQ(trimmed(qt::proc_status_line(pid, "Groups")), "");
    EXPECT_EQ(hex(broker.exchange(user("alice"), 5)), hex(found(1000)));
    EXPECT_EQ(broker.finish().exit_status, 0);
  }
}

TEST(Namebroker, RefusesToServeWhenTheOldUserIsStillWithinReach) {
  GuestRoot root;
  // With this bit, setuid() leaves root's capabilities in place, so the
  // broker could become root again at will.
  qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}, [] {
                          // Set in the child before exec, so the broker inherits the bit across
                          // exec.
                          prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);
                        }});
  // No mark arrives: the broker exits with status 1 before it would serve.
  EXPECT_EQ(broker.next_mark(), "");
  qt::BrokerEnd end = broker.finish();
  EXPECT_EQ(end.err, "namebroker: setuid(): Operation not permitted\n");
  EXPECT_EQ(end.exit_status, 1);
}

// ---- Detaching ----------------------------------------------------------

TEST(Namebroker, DetachedChildServesAfterTheStartedProcessExited) {
  GuestRoot root;
  // Unlike every other session in this file there is no -n here, so the broker detaches.
  qt::BrokerSession broker({{}, {"-r", root.path()}});
  ASSERT_EQ(broker.next_mark(), ".");
  // The process that was started (the one that entered the context) has
  // let go of every descriptor by the time the first mark arrives: the mark
  // came from its child, after its exit.
  pid_t started_broker = broker.first_caller();
  ASSERT_GT(started_broker, 0);
  EXPECT_FALSE(qt::process_holds(started_broker, broker.marks_pipe_name()));
  // ctxsim ends with its command, the parent: status 0 while the child serves.
  EXPECT_EQ(broker.wait_started(), 0);
  // Lookups still work over the same pipes after the started process has exited, for both a found
  // and an unknown name.
  EXPECT_EQ(hex(broker.exchange(user("alice"), 5)), hex(found(1000)));
  EXPECT_EQ(hex(broker.exchange(group("nogroup"), 5)), hex(kNotFound));
  qt::BrokerEnd end = broker.finish();
  EXPECT_EQ(end.err, "");
}

// ---- Answers follow the files -------------------------------------------

struct ChangeCase {
  const char* behaviour;
  std::string request;
  std::string before;  // the answer before the change
  std::function<void(const GuestRoot&)> change;
  std::string after;
};

void replace_by_rename(const GuestRoot& root, const std::string& file, const std::string& content) {
  // The new content is written beside the old file and renamed over it, so the path names a new
  // file, while a descriptor already open keeps the old content.
  root.dir.write_file(file + ".new", content);
  ASSERT_EQ(rename((root / (file + ".new")).c_str(), (root / file).c_str()), 0);
}

void rewrite_in_place(const GuestRoot& root, const std::string& file, const std::string& content) {
  // O_TRUNC keeps the same file. With alice_2000 the same length as alice_1000, the size stays the
  // same as well.
  int fd = open((root / file).c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

TEST(Namebroker, AnswersFollowTheFiles) {
  const std::string alice_1000 = "alice:x:1000:1000::/:/bin/sh\n";
  const std::string alice_2000 = "alice:x:2000:1000::/:/bin/sh\n";  // the same size
  const std::vector<ChangeCase> cases = {
      {"a passwd file replaced by rename", user("alice"), found(1000),
       [&](const GuestRoot& r) { replace_by_rename(r, "etc/passwd", alice_2000); }, found(2000)},
      {"a same-size rewrite in place at once", user("alice"), found(1000),
       [&](const GuestRoot& r) { rewrite_in_place(r, "etc/passwd", alice_2000); }, found(2000)},
      {"a rewrite whose modification time is set back", user("alice"), found(1000),
       [&](const GuestRoot& r) {
         struct stat before;
         ASSERT_EQ(stat((r / "etc/passwd").c_str(), &before), 0);
         rewrite_in_place(r, "etc/passwd", alice_2000);
         // Puts back the old access and modification times, so the file's times and size look as
         // they did before the rewrite. The answer must still become 2000.
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (r / "etc/passwd").c_str(), times, 0), 0);
       },
       found(2000)},
      {"an entry added in front", user("alice"), found(1000),
       [&](const GuestRoot& r) { replace_by_rename(r, "etc/passwd", alice_2000 + alice_1000); }, found(2000)},
      {"the file removed", user("alice"), found(1000),
       [](const GuestRoot& r) { ASSERT_EQ(unlink((r / "etc/passwd").c_str()), 0); }, kNotFound},
      {"the group file changed", group("staff"), found(50),
       [](const GuestRoot& r) { replace_by_rename(r, "etc/group", "staff:x:77:\n"); }, found(77)},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Each case gets its own root whose passwd holds only alice_1000, because the changes destroy
    // the files.
    GuestRoot root(alice_1000, kGroup);
    qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}});
    ASSERT_EQ(broker.next_mark(), ".");
    EXPECT_EQ(hex(broker.exchange(c.request, 5)), hex(c.before));
    c.change(root);
    EXPECT_EQ(hex(broker.exchange(c.request, 5)), hex(c.after));
    EXPECT_EQ(broker.finish().exit_status, 0);
  }
}

TEST(Namebroker, AFileThatAppearsLaterIsRead) {
  GuestRoot root;
  // The group file is absent when the broker starts. It must still start and answer not found
  // until the file is written.
  ASSERT_EQ(unlink((root / "etc/group").c_str()), 0);
  qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}});
  ASSERT_EQ(broker.next_mark(), ".");
  EXPECT_EQ(hex(broker.exchange(group("users"), 5)), hex(kNotFound));
  root.dir.write_file("etc/group", "users:x:100:\n");
  EXPECT_EQ(hex(broker.exchange(group("users"), 5)), hex(found(100)));
  EXPECT_EQ(broker.finish().exit_status, 0);
}

TEST(Namebroker, AccountFilesThatAreNoRegularFilesAnswerNothing) {
  struct Case {
    const char* behaviour;
    std::function<void(const GuestRoot&)> setup;
  };
  const std::vector<Case> cases = {
      {"a FIFO, which must not stall the broker",
       [](const GuestRoot& r) { ASSERT_EQ(mkfifo((r / "etc/passwd").c_str(), 0644), 0); }},
      {"a directory", [](const GuestRoot& r) { r.dir.make_dir("etc/passwd"); }},
      {"a file the broker's user may not read",
       [](const GuestRoot& r) { r.dir.write_file("etc/passwd", kPasswd, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    GuestRoot root;
    // The good passwd is removed first so the setup can put something else at the same path.
    ASSERT_EQ(unlink((root / "etc/passwd").c_str()), 0);
    c.setup(root);
    qt::RunOutcome got =
        qt::run_program(broker_run({}, {"-r", root.path(), "-n"}, user("root") + group("users")));
    // Only the passwd lookup fails; the untouched group file still answers 100, and nothing goes
    // to standard error.
    EXPECT_EQ(hex(got.out), hex(kNotFound + found(100)));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
}

// Removes whatever stands in an account file's place, if anything does.
void remove_entry(const GuestRoot& root, const std::string& file) {
  struct stat info;
  // Uses lstat, not stat, so a symlink, even one that loops, is removed itself instead of being
  // followed. When nothing is there, it returns without asserting.
  if (lstat((root / file).c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    ASSERT_EQ(rmdir((root / file).c_str()), 0);
  } else {
    ASSERT_EQ(unlink((root / file).c_str()), 0);
  }
}

// The file's good content, then zero bytes up to `size` without writing them.
void sparse_file(const GuestRoot& root, const std::string& file, const std::string& content, off_t size) {
  replace_by_rename(root, file, content);
  // truncate extends the file with a hole: the size passes the limit (64 GiB in one case) while no
  // extra data is written.
  ASSERT_EQ(truncate((root / file).c_str(), size), 0);
}

// A file that goes missing or turns into something unusable answers no name
// at once (the names asked for stand after the first line, so an answer from
// what was read before cannot pass for "not found"); the broker goes on
// serving, and answers again from a good file put back in its place.
TEST(Namebroker, AnUnusableAccountFileAnswersNothingUntilAGoodOneIsBack) {
  struct Case {
    const char* behaviour;
    std::string file;
    std::string request;
    std::string good_answer;
    std::function<void(const GuestRoot&)> change;
    std::string answer;  // after the change
  };
  const off_t limit = quarnkit::namebroker::kAccountFileLimit;
  // The last two cases bracket kAccountFileLimit. One byte more answers nothing, while exactly the
  // limit still answers 100, because the zero padding only follows the real lines.
  const std::vector<Case> cases = {
      {"passwd removed", "etc/passwd", user("alice"), found(1000),
       [](const GuestRoot& r) { remove_entry(r, "etc/passwd"); }, kNotFound},
      {"group removed", "etc/group", group("users"), found(100),
       [](const GuestRoot& r) { remove_entry(r, "etc/group"); }, kNotFound},
      {"passwd replaced by a FIFO", "etc/passwd", user("alice"), found(1000),
       [](const GuestRoot& r) {
         remove_entry(r, "etc/passwd");
         ASSERT_EQ(mkfifo((r / "etc/passwd").c_str(), 0644), 0);
       },
       kNotFound},
      {"group replaced by a directory", "etc/group", group("users"), found(100),
       [](const GuestRoot& r) {
         remove_entry(r, "etc/group");
         r.dir.make_dir("etc/group");
       },
       kNotFound},
      {"passwd replaced by a link loop", "etc/passwd", user("alice"), found(1000),
       [](const GuestRoot& r) {
         remove_entry(r, "etc/passwd");
         ASSERT_EQ(symlink("passwd", (r / "etc/passwd").c_str()), 0);
       },
       kNotFound},
      {"a sparse passwd of 64 GiB", "etc/passwd", user("alice"), found(1000),
       [](const GuestRoot& r) { sparse_file(r, "etc/passwd", kPasswd, off_t{64} << 30); }, kNotFound},
      {"a group file one byte over the limit", "etc/group", group("users"), found(100),
       [&](const GuestRoot& r) { sparse_file(r, "etc/group", kGroup, limit + 1); }, kNotFound},
      {"a group file of exactly the limit is read", "etc/group", group("users"), found(100),
       [&](const GuestRoot& r) { sparse_file(r, "etc/group", kGroup, limit); }, found(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    GuestRoot root;
    qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}});
    ASSERT_EQ(broker.next_mark(), ".");
    EXPECT_EQ(hex(broker.exchange(c.request, 5)), hex(c.good_answer));
    c.change(root);
    EXPECT_EQ(hex(broker.exchange(c.request, 5)), hex(c.answer));
    // A ping after the failed lookup shows that the broker still serves.
    EXPECT_EQ(broker.exchange(".", 1), ".");
    // Clears whatever the change left in place (a FIFO, a directory or a link) before the good
    // content is written back; the same request must then give the good answer again.
    remove_entry(root, c.file);
    root.dir.write_file(c.file, c.file == "etc/passwd" ? kPasswd : kGroup);
    EXPECT_EQ(hex(broker.exchange(c.request, 5)), hex(c.good_answer));
    qt::BrokerEnd end = broker.finish();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.exit_status, 0);
  }
}

// The shortest lines an account file can hold, as many as fit in the size
// limit, then one other name: what the broker holds for each file, its text
// and its index, stays within three times the file's size (its peak of
// virtual memory, which counts every page it was given whether it touched it
// or not), and the whole file is indexed.
TEST(Namebroker, FilesAtTheLimitCostAtMostThreeTimesTheirSize) {
  // Repeats line for as long as one more copy plus last still fits. With a limit of 25 and lines
  // of 10 bytes, one copy is added (0+10+10 ≤ 25, then 10+20 > 25), giving a 20-byte file.
  const auto at_the_limit = [](const std::string& line, const std::string& last) {
    const auto limit = static_cast<std::size_t>(quarnkit::namebroker::kAccountFileLimit);
    std::string text;
    text.reserve(limit);
    while (text.size() + line.size() + last.size() <= limit) text += line;
    return text + last;
  };
  // "z" stands on the very last line, so finding uid 7 proves the whole file was indexed, not a
  // prefix.
  const std::string passwd = at_the_limit("a::0:0:::\n", "z::7:0:::\n");
  const std::string group_file = at_the_limit("a::0:\n", "z::8:\n");
  GuestRoot root(passwd, group_file);
  qt::BrokerSession broker({{}, {"-r", root.path(), "-n"}});
  ASSERT_EQ(broker.next_mark(), ".");
  const pid_t pid = broker.first_caller();
  ASSERT_GT(pid, 0);
  // The VmPeak value is in kB; strtoll skips the leading blanks and stops at the unit.
  const auto peak_kib = [pid] { return std::strtoll(qt::proc_status_line(pid, "VmPeak").c_str(), nullptr, 10); };
  const long long before = peak_kib();
  // One lookup a file: files this fresh are read again at every lookup,
  // and a sanitizer's allocator keeps what was freed for a while.
  EXPECT_EQ(hex(broker.exchange(user("z"), 5)), hex(found(7)));
  EXPECT_EQ(hex(broker.exchange(group("z"), 5)), hex(found(8)));
  const long long grown_kib = peak_kib() - before;
  // The peak may grow by no more than three times both files together. For example, with two files
  // of 1 MiB each, growth of up to 6 MiB passes.
  EXPECT_LE(grown_kib * 1024, 3 * static_cast<long long>(passwd.size() + group_file.size()))
      << "the broker's peak grew by " << grown_kib / 1024 << " MiB";
  EXPECT_EQ(broker.finish().exit_status, 0);
}

}  // namespace
