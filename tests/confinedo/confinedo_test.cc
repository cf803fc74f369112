// SPDX-License-Identifier: ISC
// confinedo runs one file command with its starting directory as the root.
// Every row runs in a fresh fixture: a "host" directory holding a "jail",
// the starting directory, with files of the same names inside and outside,
// so a path that escapes shows up as the host's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "programs/confinedo/fchmodat2.h"
#include "tests/support/cli_case.h"
#include "tests/support/confinement.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

namespace qt = quarnkit::testing;
using qt::exists;

// host/secret        "host copy\n"       host/jail/secret    "jail copy\n"
// host/only-outside  "host only\n"       host/jail/file      "inside\n"
//                                        host/jail/dir/
// host/jail/abs-secret -> /secret        host/jail/up-secret -> ../../secret
// host/jail/host-path -> <absolute path of host/only-outside>
// host/jail/dangling -> /missing         host/jail/dir-link -> /dir
class Jail {
 public:
  // Each Jail owns a fresh scratch tree, built once here; rows that need it rebuilt between them
  // go through reset().
  Jail() { build(); }

  // Back to the tree above, for the next row.
  void reset() const {
    // Emptying first drops whatever a previous row made, renamed or removed, so build() can
    // recreate every name; symlink() refuses a name that already exists, and link() would then
    // fail its assertion.
    host_.clear();
    build();
  }

  // This is the directory that confinedo_in() makes the run's working directory, and so
  // confinedo's root.
  std::string path() const { return host_ / "jail"; }
  // Host-side path of a name below the jail, used to check a row's effect from outside; for
  // example, in_jail("dir/new") is host/jail/dir/new.
  std::string in_jail(const std::string& relative) const { return host_ / ("jail/" + relative); }
  // Host-side path of a name beside the jail, such as the "secret" whose "host copy" bytes would
  // reveal an escape.
  std::string in_host(const std::string& relative) const { return host_ / relative; }

  // Files are written through the host tree under "jail/", so the test sets their bytes and mode
  // directly, without running confinedo.
  void write(const std::string& relative, const std::string& content, int mode = 0644) const {
    host_.write_file("jail/" + relative, content, mode);
  }
  // The target is stored exactly as given. A relative target resolves from the link's own
  // directory, and an absolute one from whatever root the reader has. The ASSERT returns only from
  // this helper, not from the calling test.
  void link(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(symlink(target.c_str(), in_jail(relative).c_str()), 0) << relative;
  }

 private:
  // Directories are made before the files and links placed in them; "jail" and "jail/dir" must
  // exist before anything below them is written or linked.
  void build() const {
    host_.write_file("secret", "host copy\n");
    host_.write_file("only-outside", "host only\n");
    host_.make_dir("jail");
    host_.write_file("jail/secret", "jail copy\n");
    host_.write_file("jail/file", "inside\n");
    host_.make_dir("jail/dir");
    // Exact modes whatever the mask; the jail is open to the unprivileged run.
    chmod(path().c_str(), 0755);
    chmod(in_jail("dir").c_str(), 0755);
    // Inside confinedo's root this names jail/secret. Read from the host, it would name a file at
    // the real root instead.
    link("/secret", "abs-secret");
    // From host/jail, the two ".." climb past the host directory. Only a walk that stops at the
    // root lands on jail/secret.
    link("../../secret", "up-secret");
    // An absolute host path; the jail has no "only-outside", so a confined walk finds nothing
    // here.
    link(host_ / "only-outside", "host-path");
    // Dangles both inside and outside, for the missing-target rows.
    link("/missing", "dangling");
    // Points at a directory by an absolute path, so "dir-link/.." leads back to the root only when
    // "/" means the jail.
    link("/dir", "dir-link");
  }

  // The tree's host directory sits one level above the starting directory, so a path that escapes
  // by one ".." lands on the host's files.
  qt::ScratchDir host_;
};

// A missing file gives "<missing>" rather than "", so an expectation of empty content cannot pass
// when the file is absent.
std::string content_of(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "<missing>";
  char buffer[4096];
  // Reads 4096-byte chunks until fread returns 0, so files of any length are returned whole.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  fclose(file);
  return text;
}

// Permission, set-id and sticky bits, or -1 when the path is missing.
int mode_of(const std::string& path) {
  // lstat measures a symlink itself, not its target; the tests therefore ask for the real file's
  // path when checking a mode.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return -1;
  // 07777 strips the file type bits; for example, a regular file with st_mode 0100644 gives 0644,
  // and one with setuid gives 04750.
  return static_cast<int>(status.st_mode & 07777);
}

// Because lstat is used, a symlink to a directory, such as dir-link, is not counted as a
// directory.
bool is_directory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// readlink writes no terminating NUL, so the string is built from the returned length. "<not a
// link>" stands for any failure.
std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "<not a link>" : std::string(buffer, static_cast<std::size_t>(n));
}

enum class Privilege { root, unprivileged };

// confinedo started in the jail with the given privilege; a table's rows
// give its argv.
qt::ProgramRun confinedo_in(const Jail& jail, Privilege privilege = Privilege::root) {
  // By default confinedo itself is run, so it has the test's own privilege.
  qt::ProgramRun run;
  run.path = qt::program_path("confinedo");
  // In the unprivileged case the "unprivileged" test helper is run instead, with confinedo's path
  // as its first argument.
  if (privilege == Privilege::unprivileged) {
    run.path = qt::test_program_path("unprivileged");
    run.argv = {"unprivileged", qt::program_path("confinedo")};
  }
  run.env = qt::environment_for_confined_program();
  // confinedo takes its starting directory as the root, so every row sees the jail as "/".
  run.cwd = jail.path();
  // Files and directories are created subject to the file-creation mask; a
  // mask other than the usual one shows that it is applied.
  run.umask = 027;
  return run;
}

// A single root run with no fixture reset, for tests that read the raw outcome after writing files
// of their own.
qt::RunOutcome run_in(const Jail& jail, const std::vector<std::string>& argv) {
  qt::ProgramRun run = confinedo_in(jail);
  run.argv = argv;
  return qt::run_program(run);
}

// Every row starts from the jail as built, then its own fixture.
void expect_rows(const Jail& jail, std::vector<qt::CliCase> rows, Privilege privilege = Privilege::root,
                 long missing_syscall = -1) {
  // The same run settings serve every row; only the fixture, argv, input and checks differ between
  // rows.
  qt::ProgramRun how = confinedo_in(jail, privilege);
  // Wraps the run so that the named system call is missing for confinedo; the rows using
  // SYS_openat2 and SYS_fchmodat2 expect it to report ENOSYS or to fall back.
  if (missing_syscall != -1) how = qt::without_syscall(how, missing_syscall);
  // rows is taken by value, so the fixtures can be rewritten here without touching the caller's
  // table.
  for (qt::CliCase& row : rows) {
    // The row's own fixture is captured by value before row.fixture is reassigned; capturing
    // row.fixture itself would make the new lambda call itself. The reset runs first, so each own
    // fixture starts from the tree as built.
    row.fixture = [&jail, own = row.fixture] {
      jail.reset();
      // A row may have no fixture; calling an empty std::function would throw.
      if (own) own();
    };
  }
  // jail is captured by reference in every fixture, so it must outlive this call, as it does in
  // each test.
  qt::expect_cli_cases(how, rows);
}

// These texts must match confinedo's stderr byte for byte, including the mix of "use" and "try"
// across the messages below.
const std::string kNoCommand = "No command specified; try '--help' for more information\n";

std::string not_enough(const std::string& word) {
  return "Not enough parameters for '" + word + "' operation; use '--help' for more information\n";
}
std::string no_files(const std::string& word) {
  return "No files specified for '" + word + "' operation; try '--help' for more information\n";
}
std::string need_two(const std::string& word) {
  return "Need exactly two files for '" + word + "' operation; try '--help' for more information\n";
}
std::string invalid_command(const std::string& word) {
  return "Invalid command '" + word + "'; try '--help' for more information\n";
}

// The checks capture jail by reference, so they are valid only while the Jail of the calling test
// lives. They confirm that the jail's files, the host's secret and the directory are as built.
std::function<void()> tree_untouched(const Jail& jail) {
  return [&jail] {
    EXPECT_EQ(content_of(jail.in_jail("file")), "inside\n");
    EXPECT_EQ(content_of(jail.in_jail("secret")), "jail copy\n");
    EXPECT_EQ(content_of(jail.in_host("secret")), "host copy\n");
    EXPECT_TRUE(is_directory(jail.in_jail("dir")));
  };
}

TEST(Confinedo, CommandLinesAndArgumentRules) {
  Jail jail;
  // Help text from test data with the build settings filled in, compared in full against stdout.
  const std::string help = qt::with_build_settings(
      qt::test_data("confinedo/help.expected"));
  // The help spells the program's name itself, whatever argv[0] is.
  expect_rows(jail, qt::startup_cases({"confinedo", [&help](const std::string&) { return help; },
                                       "execute commands within a chroot", kNoCommand, 1}));
  // Row fields in order: name, argv, expected stdout, expected stderr, exit status, then
  // optionally stdin, an after-run check and a fixture.
  expect_rows(jail, {
      {"only --", {"confinedo", "--"}, "", kNoCommand, 1},
      {"help shows the fixed name", {"./somewhere/cd0", "--help"}, help, "", 0},
      {"help ignores what follows", {"confinedo", "--help", "rm", "file"}, help, "", 0, "", tree_untouched(jail)},
      {"help after -- is a command word", {"confinedo", "--", "--help"}, "", invalid_command("--help"), 1},
      {"version after a command word is an argument", {"confinedo", "cat", "--version"}, "",
       "confinedo: open(\"--version\"): No such file or directory\n", 1},
      {"help is recognised only as the first argument", {"confinedo", "x", "--help"}, "",
       invalid_command("x"), 1},
      {"a prefix of --help is a command word", {"confinedo", "--he"}, "", invalid_command("--he"), 1},
      {"command words are case-sensitive", {"confinedo", "CAT", "file"}, "", invalid_command("CAT"), 1},
      {"an empty command word", {"confinedo", ""}, "", invalid_command(""), 1},
      {"a command after --", {"confinedo", "--", "cat", "file"}, "inside\n", "", 0},
      {"a second -- is the command word", {"confinedo", "--", "--", "cat", "file"}, "", invalid_command("--"), 1},
      {"cat without a file", {"confinedo", "cat"}, "", not_enough("cat"), 1},
      {"append without a file", {"confinedo", "append"}, "", not_enough("append"), 1, "data"},
      {"truncate without a file", {"confinedo", "--", "truncate"}, "", not_enough("truncate"), 1, "data"},
      {"testfile without a file", {"confinedo", "testfile"}, "", not_enough("testfile"), 1},
      {"rm without a file", {"confinedo", "rm"}, "", no_files("rm"), 1},
      {"mkdir without a directory", {"confinedo", "mkdir"}, "", no_files("mkdir"), 1},
      {"chmod without a mode", {"confinedo", "chmod"}, "", no_files("chmod"), 1},
      {"chmod with a valid mode and no file", {"confinedo", "chmod", "0755"}, "", no_files("chmod"), 1},
      {"chmod with an invalid mode and no file", {"confinedo", "chmod", "bogus"}, "", no_files("chmod"), 1},
      {"link with one name", {"confinedo", "link", "file"}, "", need_two("link"), 1},
      {"link with three names", {"confinedo", "link", "a", "b", "c"}, "", need_two("link"), 1, "",
       [&] { EXPECT_FALSE(exists(jail.in_jail("b"))); }},
      {"mv with one name", {"confinedo", "mv", "file"}, "", need_two("mv"), 1},
      {"mv with three names", {"confinedo", "mv", "file", "dir", "x"}, "", need_two("mv"), 1, "", tree_untouched(jail)},
  });
}

TEST(Confinedo, PathsResolveInsideTheStartingDirectory) {
  Jail jail;
  // Each write through a path that resolves above the root must leave the host's copy with its
  // bytes.
  const auto host_untouched = [&] {
    EXPECT_EQ(content_of(jail.in_host("secret")), "host copy\n");
  };
  expect_rows(jail, {
      {"cat of an absolute symlink reads the file inside", {"confinedo", "cat", "abs-secret"}, "jail copy\n", "", 0},
      {"cat of a symlink climbing above the root", {"confinedo", "cat", "up-secret"}, "jail copy\n", "", 0},
      {"cat of an absolute path", {"confinedo", "cat", "/secret"}, "jail copy\n", "", 0},
      {"cat of .. from the root", {"confinedo", "cat", "../../secret"}, "jail copy\n", "", 0},
      {"cat through an absolute symlink to a directory", {"confinedo", "cat", "dir-link/../file"}, "inside\n", "", 0},
      {"a symlink to the host's absolute path leads nowhere", {"confinedo", "cat", "host-path"}, "",
       "confinedo: open(\"host-path\"): No such file or directory\n", 1},
      {"append through an absolute symlink", {"confinedo", "append", "abs-secret"}, "", "", 0, "more\n",
       [&] {
         EXPECT_EQ(content_of(jail.in_jail("secret")), "jail copy\nmore\n");
         host_untouched();
       }},
      {"truncate above the root", {"confinedo", "truncate", "../secret"}, "", "", 0, "new\n",
       [&] {
         // ".." at the root stays at the root, so "../secret" truncates jail/secret to "new\n".
         EXPECT_EQ(content_of(jail.in_jail("secret")), "new\n");
         host_untouched();
       }},
      {"rm above the root", {"confinedo", "rm", "../secret"}, "", "", 0, "",
       [&] {
         // rm likewise removes jail/secret, leaving host/secret in place.
         EXPECT_FALSE(exists(jail.in_jail("secret")));
         host_untouched();
       }},
      {"mkdir above the root", {"confinedo", "mkdir", "../made"}, "", "", 0, "",
       [&] {
         // The directory appears at jail/made; host/made would mean the climb left the root.
         EXPECT_TRUE(is_directory(jail.in_jail("made")));
         EXPECT_FALSE(exists(jail.in_host("made")));
       }},
      {"chmod through an absolute symlink", {"confinedo", "chmod", "0600", "abs-secret"}, "", "", 0, "",
       [&] {
         // 0600 reaches the jail's file through abs-secret, while the host's file keeps the 0644
         // it was written with.
         EXPECT_EQ(mode_of(jail.in_jail("secret")), 0600);
         EXPECT_EQ(mode_of(jail.in_host("secret")), 0644);
       }},
      {"mv out of the root stays inside", {"confinedo", "mv", "file", "../../moved"}, "", "", 0, "",
       [&] {
         // "../../moved" from the root is /moved, which is jail/moved.
         EXPECT_EQ(content_of(jail.in_jail("moved")), "inside\n");
         EXPECT_FALSE(exists(jail.in_host("moved")));
       }},
      {"testfile of an absolute symlink to a file inside", {"confinedo", "testfile", "abs-secret"}, "", "", 0},
      {"testfile of a symlink to the host's absolute path", {"confinedo", "testfile", "host-path"}, "", "", 1},
  });
}

TEST(Confinedo, CopyCommands) {
  Jail jail;
  // Longer than one 4096-byte chunk and not a multiple of it.
  std::string big;
  // Appends "0,", "1,", … until the string reaches 3 * 4096 + 123 = 12411 bytes, so it can end a
  // little past that.
  for (int i = 0; big.size() < 3 * 4096 + 123; ++i) big += std::to_string(i) + ",";
  std::string huge(300000, 'x');  // more than a pipe holds at once
  expect_rows(jail, {
      {"cat copies the file", {"confinedo", "cat", "file"}, "inside\n", "", 0},
      {"cat copies only the first file", {"confinedo", "cat", "file", "secret"}, "inside\n", "", 0},
      {"cat of a missing file", {"confinedo", "cat", "missing"}, "",
       "confinedo: open(\"missing\"): No such file or directory\n", 1},
      {"cat of a dangling symlink", {"confinedo", "cat", "dangling"}, "",
       "confinedo: open(\"dangling\"): No such file or directory\n", 1},
      {"cat of a directory opens it and fails reading", {"confinedo", "cat", "dir"}, "",
       "confinedo: read(): Is a directory\n", 1},
      {"append to an existing file", {"confinedo", "append", "file"}, "", "", 0, "more\n",
       [&] {
         // append opens the existing file without changing its mode: it stays 0644 even under the
         // 027 mask.
         EXPECT_EQ(content_of(jail.in_jail("file")), "inside\nmore\n");
         EXPECT_EQ(mode_of(jail.in_jail("file")), 0644);
       }},
      {"append creates a missing file with 0644 less the mask", {"confinedo", "append", "new"}, "", "", 0, "first\n",
       [&] {
         EXPECT_EQ(content_of(jail.in_jail("new")), "first\n");
         // 0644 & ~027 = 0640.
         EXPECT_EQ(mode_of(jail.in_jail("new")), 0640);
       }},
      {"append of empty input creates an empty file", {"confinedo", "append", "dir/new"}, "", "", 0, "",
       [&] { EXPECT_EQ(content_of(jail.in_jail("dir/new")), ""); }},
      {"append of a long input", {"confinedo", "append", "file"}, "", "", 0, huge,
       [&] { EXPECT_EQ(content_of(jail.in_jail("file")), "inside\n" + huge); }},
      {"append to a directory", {"confinedo", "append", "dir"}, "", "confinedo: open(\"dir\"): Is a directory\n", 1,
       "data"},
      {"append into a missing directory", {"confinedo", "append", "nodir/new"}, "",
       "confinedo: open(\"nodir/new\"): No such file or directory\n", 1, "data"},
      {"truncate replaces the content", {"confinedo", "truncate", "file"}, "", "", 0, "new\n",
       [&] { EXPECT_EQ(content_of(jail.in_jail("file")), "new\n"); }},
      {"truncate with empty input empties the file", {"confinedo", "truncate", "file"}, "", "", 0, "",
       [&] { EXPECT_EQ(content_of(jail.in_jail("file")), ""); }},
      {"truncate creates a missing file with 0644 less the mask", {"confinedo", "truncate", "new"}, "", "", 0,
       big,
       [&] {
         // Content of several chunks arrives intact, and the new file gets the same masked mode as
         // append gives.
         EXPECT_EQ(content_of(jail.in_jail("new")), big);
         EXPECT_EQ(mode_of(jail.in_jail("new")), 0640);
       }},
      {"truncate of a directory", {"confinedo", "truncate", "dir"}, "",
       "confinedo: open(\"dir\"): Is a directory\n", 1, "", tree_untouched(jail)},
      {"truncate ignores further arguments", {"confinedo", "truncate", "new", "file"}, "", "", 0, "x",
       [&] {
         EXPECT_EQ(content_of(jail.in_jail("new")), "x");
         EXPECT_EQ(content_of(jail.in_jail("file")), "inside\n");
       }},
  });
}

TEST(Confinedo, CatOfSeveralChunks) {
  std::string big;
  // The same construction as in CopyCommands: at least 12411 bytes, spanning four 4096-byte reads.
  for (int i = 0; big.size() < 3 * 4096 + 123; ++i) big += std::to_string(i) + ",";
  Jail jail;
  // run_in does no reset, so these files stay in place for both runs below.
  jail.write("big", big);
  jail.write("empty", "");
  EXPECT_EQ(run_in(jail, {"confinedo", "cat", "big"}).out, big);
  // An empty file yields no output and still exits 0.
  qt::RunOutcome empty = run_in(jail, {"confinedo", "cat", "empty"});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.exit_status, 0);
}

// A closed standard output is replaced by "/dev/null" at the start; one
// open for reading only makes the write fail.
TEST(Confinedo, CatToAnUnwritableStandardOutputIsFatal) {
  Jail jail;
  qt::ProgramRun run = confinedo_in(jail);
  run.argv = {"confinedo", "cat", "file"};
  // O_CLOEXEC keeps the descriptor out of programs started without it; pass_fds puts it at
  // descriptor 1 in this run.
  int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  run.stdout_closed = true;
  run.pass_fds = {{1, read_only}};
  qt::RunOutcome got = qt::run_program(run);
  // The parent's copy is closed once the run has finished.
  close(read_only);
  EXPECT_EQ(got.err, "confinedo: write(): Bad file descriptor\n");
  EXPECT_EQ(got.exit_status, 1);
}

TEST(Confinedo, Testfile) {
  Jail jail;
  // The fixture reset would drop this link, so the rows below go straight to expect_cli_cases on
  // the jail as built plus this one link.
  jail.link("file", "relative-link");
  // Status 0 only for names that resolve to a regular file inside the root; directories, missing
  // names, dangling links and a path through a file give 1.
  const auto testfile = [](const char* path, int status) {
    return qt::CliCase{path, {"confinedo", "testfile", path}, "", "", status};
  };
  qt::expect_cli_cases(confinedo_in(jail), {
      testfile("file", 0), testfile("relative-link", 0), testfile("abs-secret", 0), testfile("/file", 0),
      testfile("dir", 1), testfile("dir-link", 1), testfile("missing", 1), testfile("dangling", 1),
      testfile("file/below", 1), testfile("", 1),
  });
}

TEST(Confinedo, NameCommands) {
  Jail jail;
  expect_rows(jail, {
      {"rm of three names with the middle one missing", {"confinedo", "rm", "file", "missing", "secret"}, "",
       "confinedo: unlink(\"missing\"): No such file or directory\n", 1, "",
       [&] {
         // rm reports the missing middle name yet still removes the names around it, and then
         // exits 1.
         EXPECT_FALSE(exists(jail.in_jail("file")));
         EXPECT_FALSE(exists(jail.in_jail("secret")));
       }},
      {"rm removes a symlink, not its target", {"confinedo", "rm", "abs-secret", "dangling"}, "", "", 0, "",
       [&] {
         EXPECT_FALSE(exists(jail.in_jail("abs-secret")));
         EXPECT_FALSE(exists(jail.in_jail("dangling")));
         EXPECT_EQ(content_of(jail.in_jail("secret")), "jail copy\n");
       }},
      {"rm of a directory", {"confinedo", "rm", "dir"}, "", "confinedo: unlink(\"dir\"): Is a directory\n", 1, "",
       tree_untouched(jail)},
      {"mkdir of several directories with 0755 less the mask", {"confinedo", "mkdir", "a", "a/b", "dir/c"}, "", "",
       0, "",
       [&] {
         // "a" must be made before "a/b", so the names are handled in the order given; each gets
         // 0755 & ~027 = 0750.
         for (const char* made : {"a", "a/b", "dir/c"}) {
           EXPECT_TRUE(is_directory(jail.in_jail(made))) << made;
           EXPECT_EQ(mode_of(jail.in_jail(made)), 0750) << made;
         }
       }},
      {"mkdir goes on after an existing name", {"confinedo", "mkdir", "dir", "new", "x/y"}, "",
       "confinedo: mkdir(\"dir\"): File exists\n"
       "confinedo: mkdir(\"x/y\"): No such file or directory\n",
       1, "", [&] { EXPECT_TRUE(is_directory(jail.in_jail("new"))); }},
      {"chmod goes on after a missing name", {"confinedo", "chmod", "0600", "missing", "file", "dir"}, "",
       "confinedo: chmod(\"missing\"): No such file or directory\n", 1, "",
       [&] {
         // The failure on "missing" does not stop the change to the later names, the directory
         // included; chmod ignores the mask.
         EXPECT_EQ(mode_of(jail.in_jail("file")), 0600);
         EXPECT_EQ(mode_of(jail.in_jail("dir")), 0600);
       }},
      {"link stores the source as given", {"confinedo", "link", "/etc/passwd", "dir/pw"}, "", "", 0, "",
       [&] { EXPECT_EQ(link_target(jail.in_jail("dir/pw")), "/etc/passwd"); }},
      {"link a b makes b point to a", {"confinedo", "link", "a", "b"}, "", "", 0, "",
       [&] { EXPECT_EQ(link_target(jail.in_jail("b")), "a"); }},
      {"link onto an existing name", {"confinedo", "link", "a", "file"}, "", "confinedo: link(\"a\"): File exists\n",
       1, "", tree_untouched(jail)},
      {"mv renames", {"confinedo", "mv", "file", "dir/renamed"}, "", "", 0, "",
       [&] {
         // The rename moves the content, so the old name is gone.
         EXPECT_FALSE(exists(jail.in_jail("file")));
         EXPECT_EQ(content_of(jail.in_jail("dir/renamed")), "inside\n");
       }},
      {"mv replaces an existing file", {"confinedo", "mv", "file", "secret"}, "", "", 0, "",
       [&] { EXPECT_EQ(content_of(jail.in_jail("secret")), "inside\n"); }},
      {"mv of a missing source", {"confinedo", "mv", "missing", "x"}, "",
       "confinedo: mv(\"missing\"): No such file or directory\n", 1},
      {"mv of a file onto a directory", {"confinedo", "mv", "file", "dir"}, "",
       "confinedo: mv(\"file\"): Is a directory\n", 1, "", tree_untouched(jail)},
  });
}

// The name commands act on a name's last component inside the directory
// that holds it; slashes after it, "." and ".." and the root keep the
// answers that the plain system calls give.
TEST(Confinedo, NamesEndingInSlashesDotsOrTheRoot) {
  Jail jail;
  expect_rows(jail, {
      {"rm of a directory with a slash", {"confinedo", "rm", "dir/"}, "",
       "confinedo: unlink(\"dir/\"): Is a directory\n", 1, "", tree_untouched(jail)},
      {"rm of a file with a slash", {"confinedo", "rm", "file/"}, "",
       "confinedo: unlink(\"file/\"): Not a directory\n", 1, "", tree_untouched(jail)},
      {"rm of a symlink to a directory with a slash", {"confinedo", "rm", "dir-link/"}, "",
       "confinedo: unlink(\"dir-link/\"): Not a directory\n", 1, "", tree_untouched(jail)},
      {"rm of ..", {"confinedo", "rm", ".."}, "", "confinedo: unlink(\"..\"): Is a directory\n", 1, "",
       tree_untouched(jail)},
      {"rm of the root", {"confinedo", "rm", "/"}, "", "confinedo: unlink(\"/\"): Is a directory\n", 1, "",
       tree_untouched(jail)},
      {"rm of an empty name", {"confinedo", "rm", ""}, "", "confinedo: unlink(\"\"): No such file or directory\n",
       1, "", tree_untouched(jail)},
      {"mkdir with slashes", {"confinedo", "mkdir", "new//", "dir/../other/"}, "", "", 0, "",
       [&] {
         // "dir/.." is the root, so "other" is made directly in the jail; trailing slashes are
         // accepted.
         EXPECT_TRUE(is_directory(jail.in_jail("new")));
         EXPECT_TRUE(is_directory(jail.in_jail("other")));
       }},
      {"mkdir of the root", {"confinedo", "mkdir", "//"}, "", "confinedo: mkdir(\"//\"): File exists\n", 1},
      {"mv of ..", {"confinedo", "mv", "..", "x"}, "", "confinedo: mv(\"..\"): Device or resource busy\n", 1, "",
       tree_untouched(jail)},
      {"mv of a directory with slashes", {"confinedo", "mv", "dir/", "/moved//"}, "", "", 0, "",
       [&] { EXPECT_TRUE(is_directory(jail.in_jail("moved"))); }},
      {"link at an absolute name", {"confinedo", "link", "file", "/dir/made"}, "", "", 0, "",
       [&] { EXPECT_EQ(link_target(jail.in_jail("dir/made")), "file"); }},
  });
}

TEST(Confinedo, ChmodModes) {
  Jail jail;
  // Both files start with mode 0600; `expected` is the mode both get, or -1
  // for an invalid mode, which leaves them as they were.
  const auto chmod_row = [&](const char* mode_text, int expected) {
    // For an invalid mode the check expects both files to keep their starting 0600.
    int mode = expected < 0 ? 0600 : expected;
    // The fields are positional: name, argv, stdout, stderr, status, stdin, check, fixture.
    return qt::CliCase{mode_text,
                   {"confinedo", "chmod", mode_text, "a", "b"},
                   "",
                   expected < 0 ? std::string("Invalid mode: '") + mode_text + "'\n" : "",
                   expected < 0 ? 1 : 0,
                   "",
                   [&jail, mode] {
                     // mode is captured by value, because the row outlives this lambda call.
                     EXPECT_EQ(mode_of(jail.in_jail("a")), mode);
                     EXPECT_EQ(mode_of(jail.in_jail("b")), mode);
                   },
                   [&jail] {
                     // Runs after the reset, giving both files a known 0600 before confinedo acts.
                     jail.write("a", "", 0600);
                     jail.write("b", "", 0600);
                   }};
  };
  // Taken together, the rows require a base-detecting parse: a leading "0" means octal, "0x" or
  // "0X" means hex, and otherwise decimal. A leading space and a sign are accepted; "-0" is
  // accepted but "-1" is not. Trailing characters, an invalid digit, a bare "0x", an empty text
  // and a value that overflows are all refused.
  expect_rows(jail, {
      chmod_row("0755", 0755),
      chmod_row("755", 01363),  // decimal, as C reads it without a leading zero
      chmod_row("0x1ed", 0755),
      chmod_row("0X1ED", 0755),
      chmod_row("04750", 04750),
      chmod_row(" 0640", 0640),
      chmod_row("+0640", 0640),
      chmod_row("-0", 0),
      chmod_row("0", 0),
      chmod_row("755k", -1),
      chmod_row("0755K", -1),
      chmod_row("-1", -1),
      chmod_row("", -1),
      chmod_row("0x", -1),
      chmod_row("09", -1),
      chmod_row("0755 ", -1),
      chmod_row("rwx", -1),
      chmod_row("18446744073709551616", -1),
  });
}

TEST(Confinedo, WithoutThePrivilegeToChangeTheRoot) {
  Jail jail;
  // Every row that would run a command expects this chroot error and status 1.
  const std::string refused = "confinedo: chroot(): Operation not permitted\n";
  const std::string help = qt::with_build_settings(
      qt::test_data("confinedo/help.expected"));
  // These rows show chroot being refused before the command word or its arguments are checked,
  // while --help and a bare "--" are answered without it.
  expect_rows(
      jail, {
          {"a command is refused before it runs", {"confinedo", "rm", "file"}, "", refused, 1, "", tree_untouched(jail)},
          {"an unknown command word is never judged", {"confinedo", "bogus"}, "", refused, 1},
          {"nor is a missing argument", {"confinedo", "--", "cat"}, "", refused, 1},
          {"help needs no privilege", {"confinedo", "--help"}, help, "", 0},
          {"no command needs no privilege", {"confinedo", "--"}, "", kNoCommand, 1},
      },
      Privilege::unprivileged);
}

TEST(Confinedo, AKernelWithoutConfinedResolutionIsRefused) {
  Jail jail;
  // The ENOSYS text confinedo prints when openat2 is missing, for every command that resolves a
  // path.
  const std::string refused = "confinedo: openat2(): Function not implemented\n";
  expect_rows(
      jail, {
          {"cat", {"confinedo", "cat", "file"}, "", refused, 1},
          {"rm", {"confinedo", "rm", "file"}, "", refused, 1, "", tree_untouched(jail)},
          {"append", {"confinedo", "append", "secret"}, "", refused, 1, "more\n", tree_untouched(jail)},
          {"help needs no resolution", {"confinedo", "--help"},
           qt::with_build_settings(qt::test_data("confinedo/help.expected")), "",
           0},
      },
      Privilege::root, SYS_openat2);
}

// Before fchmodat2 (Linux 6.6) the mode is changed through the descriptor's
// entry in /proc/self/fd; it is the same change.
TEST(Confinedo, ChmodOnAKernelWithoutFchmodat2) {
  Jail jail;
  // With fchmodat2 missing, the mode still reaches jail/secret through the absolute link, and the
  // directory too; the missing name is still reported, and the host's copy keeps 0644.
  expect_rows(
      jail, {
          {"through an absolute symlink", {"confinedo", "chmod", "04750", "abs-secret", "dir", "missing"}, "",
           "confinedo: chmod(\"missing\"): No such file or directory\n", 1, "",
           [&] {
             EXPECT_EQ(mode_of(jail.in_jail("secret")), 04750);
             EXPECT_EQ(mode_of(jail.in_jail("dir")), 04750);
             EXPECT_EQ(mode_of(jail.in_host("secret")), 0644);
           }},
      },
      Privilege::root, SYS_fchmodat2);
}

// A guest's root with a proc file system mounted inside, as a guest has it
// while it runs: its per-process links name other roots, the host's among
// them, and neither a guest-made link to them nor a path through them
// leads confinedo out.
TEST(Confinedo, ProcLinksToOtherRootsAreRefused) {
  Jail jail;
  // A proc mount at jail/proc; error() is empty on success.
  qt::PrivateMount proc(jail.in_jail("proc"), "proc");
  ASSERT_EQ(proc.error(), "");
  // The absolute host path of host/secret, appended below to the proc root links.
  const std::string host_secret = jail.in_host("secret");
  const std::string host_dir = jail.in_host("");
  // This test's own process stands for another process of the host.
  const std::string other_root = "/proc/" + std::to_string(getpid()) + "/root";
  // Writing a file under "etc" creates the directory that the links below are placed in.
  jail.write("etc/placeholder", "");
  jail.link("/proc/self/root" + host_secret, "etc/motd");
  jail.link(other_root + host_secret, "etc/issue");
  jail.link(other_root + host_dir, "etc/host");
  // The rows expect ELOOP for every path that crosses one of these proc links.
  const std::string loop = ": Too many levels of symbolic links\n";
  // A relative path that walks through jail/proc. With a pid of 1234, for example, it is
  // "proc/1234/root" followed by the host path of the secret.
  const std::string through_proc = other_root.substr(1) + host_secret;
  // No reset between rows, so the mount and the links stay in place for all of them.
  qt::expect_cli_cases(confinedo_in(jail), {
      {"cat of a link to the host's root", {"confinedo", "cat", "etc/motd"}, "",
       "confinedo: open(\"etc/motd\")" + loop, 1},
      {"cat through another process's root", {"confinedo", "cat", through_proc}, "",
       "confinedo: open(\"" + through_proc + "\")" + loop, 1},
      {"append to a link to the host's root", {"confinedo", "append", "etc/motd"}, "",
       "confinedo: open(\"etc/motd\")" + loop, 1, "owned\n"},
      {"truncate of a link to another process's root", {"confinedo", "truncate", "etc/issue"}, "",
       "confinedo: open(\"etc/issue\")" + loop, 1, "owned\n"},
      {"chmod of both links", {"confinedo", "chmod", "0666", "etc/motd", "etc/issue"}, "",
       "confinedo: chmod(\"etc/motd\")" + loop + "confinedo: chmod(\"etc/issue\")" + loop, 1},
      {"testfile of a link to the host's root", {"confinedo", "testfile", "etc/motd"}, "", "", 1},
      {"rm through another process's root", {"confinedo", "rm", through_proc}, "",
       "confinedo: unlink(\"" + through_proc + "\")" + loop, 1},
      {"mkdir below a link to the host's directory", {"confinedo", "mkdir", "etc/host/made"}, "",
       "confinedo: mkdir(\"etc/host/made\")" + loop, 1},
      {"link below a link to the host's directory", {"confinedo", "link", "x", "etc/host/planted"}, "",
       "confinedo: link(\"x\")" + loop, 1},
      {"mv into a link to the host's directory", {"confinedo", "mv", "file", "etc/host/file"}, "",
       "confinedo: mv(\"file\")" + loop, 1},
      {"mv out of another process's root", {"confinedo", "mv", through_proc, "stolen"}, "",
       "confinedo: mv(\"" + through_proc + "\")" + loop, 1},
  });
  // After all rows, the host's secret keeps its bytes and mode, and nothing was made, planted or
  // moved into the host directory.
  EXPECT_EQ(content_of(host_secret), "host copy\n");
  EXPECT_EQ(mode_of(host_secret), 0644);
  for (const char* name : {"made", "planted", "file"}) EXPECT_FALSE(exists(jail.in_host(name))) << name;
  EXPECT_FALSE(exists(jail.in_jail("stolen")));
}

// A guest's root commonly has proc and sysfs mounted inside it, and a user
// of the guest may link a name of hers to a kernel setting there. What root
// writes through confinedo must never become a setting of the running
// kernel, nor may a mode change reach a kernel object; reading stays as it
// is. The host name is this test's own, in a UTS namespace of its own.
TEST(Confinedo, KernelFileSystemsInsideTheRootAreNeitherWrittenNorChanged) {
  Jail jail;
  qt::PrivateMount proc(jail.in_jail("proc"), "proc");
  ASSERT_EQ(proc.error(), "");
  qt::PrivateMount sys(jail.in_jail("sys"), "sysfs");
  ASSERT_EQ(sys.error(), "");
  // The host name is set only in this new UTS namespace, which the runs started afterwards
  // inherit. This gives cat a known name to read back.
  ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
  const std::string host_name = "quarnkit-test";
  ASSERT_EQ(sethostname(host_name.data(), host_name.size()), 0);
  // sysfs objects are the kernel's, the same in every mount: a changed mode
  // would stay after the test, so it is put back whatever happens.
  const std::string attribute = "/sys/kernel/uevent_seqnum";
  // Declared before any assertion that can end the test, so its destructor restores the
  // attribute's mode on every path out.
  struct ModeKept {
    std::string path;
    int mode;
    ~ModeKept() {
      if (mode_of(path) != mode) chmod(path.c_str(), static_cast<mode_t>(mode));
    }
  } kept{attribute, mode_of(attribute)};
  // -1 means the attribute is missing on this kernel, so the chmod row would have nothing to
  // refuse.
  ASSERT_NE(kept.mode, -1);
  jail.write("etc/placeholder", "");
  // A link to the proc file that holds the host name.
  jail.link("/proc/sys/kernel/hostname", "etc/motd");
  // A link to the sysfs attribute whose mode the test records above.
  jail.link(attribute, "etc/seqnum");
  const std::string refused = ": Operation not permitted\n";
  // In the chmod row, the sysfs name is refused but the regular file after it still gets 0666.
  qt::expect_cli_cases(confinedo_in(jail), {
      {"truncate through a link to the host name", {"confinedo", "truncate", "etc/motd"}, "",
       "confinedo: open(\"etc/motd\")" + refused, 1, "owned\n"},
      {"append through a link to the host name", {"confinedo", "append", "etc/motd"}, "",
       "confinedo: open(\"etc/motd\")" + refused, 1, "owned\n"},
      {"truncate of the host name's own path", {"confinedo", "truncate", "/proc/sys/kernel/hostname"}, "",
       "confinedo: open(\"/proc/sys/kernel/hostname\")" + refused, 1, "owned\n"},
      {"chmod of a sysfs attribute through a link, then of a file", {"confinedo", "chmod", "0666", "etc/seqnum", "file"},
       "", "confinedo: chmod(\"etc/seqnum\")" + refused, 1, "",
       [&] { EXPECT_EQ(mode_of(jail.in_jail("file")), 0666); }},
      {"cat still reads the host name", {"confinedo", "cat", "etc/motd"}, host_name + "\n", "", 0},
  });
  // The buffer is zeroed and gethostname is given one byte less than its size, so the result is
  // always NUL-terminated.
  char now[256] = {};
  ASSERT_EQ(gethostname(now, sizeof now - 1), 0);
  EXPECT_EQ(std::string(now), host_name);
  // The restore in ModeKept must not be what makes this hold: the mode is compared here, before
  // the destructor runs.
  EXPECT_EQ(mode_of(attribute), kept.mode);
}

// The owner of the starting directory moves a directory of it away and
// back while confinedo walks below it, through a link that climbs with
// more ".." than the walk went down: the climb must stop at the starting
// directory every time, never reaching the host's root-only file.
TEST(Confinedo, ADirectoryMovedAwayDuringTheWalkLeadsNowhereOutside) {
  // As deep as a link can climb out of: the longer the walk, the wider
  // the window for the move, so a few rounds suffice.
  constexpr int kDepth = 750;
  // Cycling three commands gives each 40 rounds.
  constexpr int kRounds = 120;
  qt::ScratchDir host;
  // Mode 0600 lets the end of the test tell whether chmod reached the file.
  host.write_file("secret", "host secret\n", 0600);
  // G is the starting directory; O is where the mover parks G/x/y.
  host.make_dir("G");
  host.make_dir("O");
  // The returned path is what G/file points at. As the comment above the test says, it climbs with
  // more ".." than the walk descended, toward host/secret.
  std::string climb = qt::make_climbing_chain(host / "G", kDepth, host / "secret");
  ASSERT_EQ(symlink(climb.c_str(), (host / "G/file").c_str()), 0);
  struct Command {
    std::vector<std::string> argv;
    std::string stdin_data;
    std::string label;
  } commands[] = {
      {{"confinedo", "cat", "file"}, "", "open(\"file\")"},
      {{"confinedo", "append", "file"}, "line\n", "open(\"file\")"},
      // Each name is a walk of its own.
      {{"confinedo", "chmod", "0666", "file", "file", "file", "file", "file", "file", "file", "file"}, "",
       "chmod(\"file\")"},
  };
  // escaped counts runs whose stdout holds the secret; unexpected counts runs with any other
  // outcome than the two confined failures.
  int escaped = 0;
  int unexpected = 0;
  std::string example;
  {
    // The mover works only inside this block, so it has stopped before the final checks read the
    // tree.
    qt::DirectoryMover mover(host / "G/x/y", host / "O/y");
    for (int round = 0; round < kRounds; ++round) {
      // round % 3 picks cat, append and chmod in turn.
      const Command& command = commands[round % 3];
      qt::ProgramRun run;
      run.path = qt::program_path("confinedo");
      run.argv = command.argv;
      run.stdin_data = command.stdin_data;
      run.env = qt::environment_for_confined_program();
      // As in the rows above, the working directory is the root, here G.
      run.cwd = host / "G";
      qt::RunOutcome got = qt::run_program(run);
      // Inside, the climb ends at the starting directory, where the rest of
      // the path names nothing; the kernel may also give up on a walk that a
      // move kept disturbing.
      const std::string prefix = "confinedo: " + command.label + ": ";
      // A confined run prints nothing, exits 1 and reports at least one error line.
      bool confined = got.out.empty() && got.exit_status == 1 && !got.err.empty();
      // Every stderr line must be one of the two accepted messages; the chmod command of eight
      // names can give one line per name.
      for (std::size_t at = 0, end; confined && at < got.err.size(); at = end + 1) {
        end = got.err.find('\n', at);
        std::string line = got.err.substr(at, end - at + 1);
        confined = line == prefix + "No such file or directory\n" ||
                   line == prefix + "Resource temporarily unavailable\n";
      }
      // Counted on its own, so a leak shows up even in a run that also failed.
      if (got.out.find("host secret") != std::string::npos) ++escaped;
      // Only the first unexpected outcome is kept, as the command word followed by stdout and
      // stderr joined by "|".
      if (!confined && ++unexpected == 1) example = command.argv[1] + ": " + got.out + "|" + got.err;
    }
  }
  // No run may have printed the secret.
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(unexpected, 0) << example;
  // Neither append nor chmod reached the host's file: its bytes and its 0600 mode are as written.
  EXPECT_EQ(host.read_file("secret"), "host secret\n");
  EXPECT_EQ(mode_of(host / "secret"), 0600);
}

}  // namespace
