// SPDX-License-Identifier: ISC
// Started with descriptor 0, 1 or 2 closed, every program finds "/dev/null"
// there before it opens anything: a file it opens never takes a standard
// number, so no message (its own or a child's) lands in that file, and a
// command it runs next inherits "/dev/null" as well.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

namespace qt = quarnkit::testing;

// Writes where its own descriptors 0, 1 and 2 lead into the file named by
// its argument; a command run at the end of a program's work.
const std::string kReportDescriptors =
    "#!/bin/sh\n"
    "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
    "printf '%s\\n' \"$fds\" >\"$1\"\n";
const std::string kAllDevNull = "/dev/null\n/dev/null\n/dev/null\n";

// One disc whose title is too long for an entry: converting it warns.
std::string disc_with_a_long_title() {
  return "tracks 1 150 300\nartist " + std::string(1000, 'a') + "\ncdname " + std::string(100, 'b') +
         "\ntrack one\n";
}

struct Row {
  const char* behaviour;
  std::string program;
  std::vector<std::string> args;                // "@/" stands for the scratch directory's path and "/"
  std::set<int> closed;                         // the descriptors it starts without
  std::map<std::string, std::string> fixture;   // files made first
  std::map<std::string, std::string> expected;  // those files afterwards, exactly
  int status;
  std::string forbidden = {};  // no file of the scratch directory may hold it afterwards
  std::string stdin_data = {};
  bool stdin_is_directory = false;  // standard input is the scratch directory itself
  std::optional<std::string> err = {};  // standard error, exactly, where it is open
  std::vector<int> reader_gone = {};    // descriptors that are pipes whose reader is gone
};

std::string expand(std::string arg, const std::string& dir) {
  for (std::size_t at = arg.find("@/"); at != std::string::npos; at = arg.find("@/", at + dir.size()))
    arg.replace(at, 1, dir);
  return arg;
}

void collect_files(const std::string& dir, std::map<std::string, std::string>& into) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_files(path, into);
    } else if (S_ISREG(st.st_mode)) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string content;
      char buffer[4096];
      for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
      if (fd >= 0) close(fd);
      into[path] = content;
    }
  }
  closedir(listing);
}

qt::RunOutcome run_row(const Row& row, const qt::ScratchDir& dir) {
  qt::ProgramRun run;
  run.path = qt::program_path(row.program);
  run.argv = {row.program};
  for (const std::string& arg : row.args) run.argv.push_back(expand(arg, dir.path()));
  run.cwd = dir.path();
  run.stdin_closed = row.closed.count(0) != 0;
  run.stdout_closed = row.closed.count(1) != 0;
  run.stderr_closed = row.closed.count(2) != 0;
  run.stdin_data = row.stdin_data;
  run.broken_pipe_fds = row.reader_gone;
  int directory = -1;
  if (row.stdin_is_directory) {
    directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    run.stdin_closed = true;
    run.pass_fds.emplace_back(0, directory);
  }
  // A program that keeps its mail file's lock files outside the scratch
  // directory (in /tmp) leaves them where other runs find them.
  run.env = qt::environment_for_confined_program();
  run.timeout_ms = 60000;
  qt::RunOutcome outcome = qt::run_program(run);
  if (directory >= 0) close(directory);
  return outcome;
}

void expect_row(const Row& row, const qt::ScratchDir& dir) {
  SCOPED_TRACE(row.behaviour);
  for (const auto& [name, content] : row.fixture)
    dir.write_file(name, content, name == "report-fds" ? 0755 : 0644);
  qt::RunOutcome outcome = run_row(row, dir);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, row.status) << outcome.err;
  EXPECT_EQ(outcome.term_signal, 0);
  if (row.err) {
    EXPECT_EQ(outcome.err, *row.err);
  }
  for (const auto& [name, content] : row.expected) EXPECT_EQ(dir.read_file(name), content) << name;
  if (row.forbidden.empty()) return;
  std::map<std::string, std::string> files;
  collect_files(dir.path(), files);
  for (const auto& [path, content] : files)
    EXPECT_EQ(content.find(row.forbidden), std::string::npos) << path << " holds: " << content;
}

// Each row in a scratch directory of its own.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    qt::ScratchDir dir;
    expect_row(row, dir);
  }
}

TEST(StandardDescriptors, AFileOpenedLaterNeverGetsAMessage) {
  const std::string disc = disc_with_a_long_title();
  expect_rows({
      {"filedrop's exec failure does not land in the file it wrote",
       "filedrop", {"@/g", "data", "@/missing"}, {2}, {{"g", "original\n"}}, {{"g", "datainal\n"}}, 255,
       "execv"},
      {"confinedo's read error does not land in the file it appends to",
       "confinedo", {"append", "f"}, {2}, {{"f", "old\n"}}, {{"f", "old\n"}}, 1, "confinedo", "", true},
      {"discsheet's warning does not land in the entry it writes",
       "discsheet", {"-v", "-d", "."}, {2}, {}, {}, 0, "warning", disc},
      {"discsheet reading a named input without 0 and 2",
       "discsheet", {"-d", ".", "@/db"}, {0, 2}, {{"db", disc}}, {{"db", disc}}, 0, "warning"},
  });
}

// The descriptor held in place of a closed one takes no data: reading or
// writing it fails as on the closed descriptor, so a program's read and
// write failures happen as they would without it, and so do those of a pipe
// whose reader is gone (a failed write, not a SIGPIPE death).
TEST(StandardDescriptors, AClosedDescriptorStaysClosedForReadsAndWrites) {
  const std::map<std::string, std::string> report = {{"report-fds", kReportDescriptors}};
  const std::string filedrop_failed = "filedrop: write(): Bad file descriptor\n";
  expect_rows({
      {"filedrop writing to a closed standard output runs no command", "filedrop",
       {"", "data", "@/report-fds", "@/fds"}, {1}, report, report, 255, "/dev/null", "", false, filedrop_failed},
      {"filedrop writing to a pipe without a reader", "filedrop", {"", "data", "@/report-fds", "@/fds"}, {},
       report, report, 255, "/dev/null", "", false, "filedrop: write(): Broken pipe\n", {1}},
      {"filedrop with nothing to write still runs the command", "filedrop", {"", "", "@/report-fds", "@/fds"}, {0, 1, 2},
       report, {{"fds", kAllDevNull}}, 0, "", "", false, ""},
      {"confinedo cat to a closed standard output", "confinedo", {"cat", "f"}, {1}, {{"f", "data\n"}}, {}, 1, "",
       "", false, "confinedo: write(): Bad file descriptor\n"},
      {"confinedo cat to a pipe without a reader", "confinedo", {"cat", "f"}, {}, {{"f", "data\n"}}, {}, 1, "",
       "", false, "confinedo: write(): Broken pipe\n", {1}},
      {"confinedo append from a closed standard input", "confinedo", {"append", "f"}, {0}, {{"f", "old\n"}},
       {{"f", "old\n"}}, 1, "", "", false, "confinedo: read(): Bad file descriptor\n"},
      {"confinedo truncate from a closed standard input", "confinedo", {"truncate", "f"}, {0}, {{"f", "old\n"}},
       {{"f", ""}}, 1, "", "", false, "confinedo: read(): Bad file descriptor\n"},
      {"help on a closed standard output still ends with 0", "confinedo", {"--help"}, {1}, {}, {}, 0, "", "", false,
       ""},
      {"help on a pipe without a reader still ends with 0", "confinedo", {"--help"}, {}, {}, {}, 0, "", "", false,
       "", {1}},
  });
}

TEST(StandardDescriptors, AMailboxIsNotLockedOutByItsProgramsError) {
  // The child's report that it cannot start the program went into the
  // local lock file, which then read as another's lock for good.
  qt::ScratchDir dir;
  expect_row({"a program that cannot be started", "mboxguard", {"@/box", "@/missing-program"}, {2}, {}, {}, 1},
             dir);
  expect_row({"the next run gets the locks at its first attempt", "mboxguard", {"-t", "0", "@/box", "/bin/true"},
              {}, {}, {}, 0},
             dir);
}

// Each program with 0, 1 and 2 closed: a command it runs finds "/dev/null"
// on all three, and a program that ends with an error after opening a file
// leaves that file as it was.
TEST(StandardDescriptors, EveryProgramRunsWithAllThreeClosed) {
  const std::set<int> all = {0, 1, 2};
  const std::map<std::string, std::string> report = {{"report-fds", kReportDescriptors}};
  const std::map<std::string, std::string> reported = {{"fds", kAllDevNull}};
  expect_rows({
      {"dirhop", "dirhop", {"sub", "@/report-fds", "@/fds"}, all,
       {{"report-fds", kReportDescriptors}, {"sub/keep", ""}}, reported, 0},
      {"freshfs", "freshfs", {"--", "@/report-fds", "@/fds"}, all, report, reported, 0},
      {"filedrop", "filedrop", {"@/g", "new", "@/report-fds", "@/fds"}, all,
       {{"report-fds", kReportDescriptors}, {"g", "old!\n"}}, {{"fds", kAllDevNull}, {"g", "new!\n"}}, 0},
      {"unpackprobe-agent", "unpackprobe-agent", {"@/report-fds @/fds"}, all, report, reported, 0},
      {"mboxguard", "mboxguard", {"@/box", "@/report-fds", "@/fds"}, all, report, reported, 0},
      {"boundrun", "boundrun", {"@/limits", "/bin/true"}, all, {{"limits/cpu", "bad\n"}},
       {{"limits/cpu", "bad\n"}}, 255, "cpu"},
      {"confinedo", "confinedo", {"cat", "missing"}, all, {{"f", "kept\n"}}, {{"f", "kept\n"}}, 1, "confinedo"},
      {"unpackprobe", "unpackprobe", {"-d", "@/descriptions", "@/f"}, all,
       {{"descriptions", ""}, {"f", "text\n"}}, {{"descriptions", ""}, {"f", "text\n"}}, 0, "unknown"},
      {"endwatch", "endwatch", {"@/guest"}, all, {}, {}, 1},
      {"nodegate", "nodegate", {"--xid", "@/guest", "--set", "--device", "@/f"}, all, {{"f", ""}},
       {{"f", ""}}, 1, "nodegate"},
      {"anchorsock", "anchorsock", {"--socket", "@/sock", "--quit", "stop"}, all, {}, {}, 1},
      {"stampguest", "stampguest", {"@/guest", "@/report-fds", "@/fds"}, all, report, {}, 255},
      {"namebroker", "namebroker", {}, all, {}, {}, 1},
      {"enterzone-legacy", "enterzone-legacy", {}, all, {}, {}, 1},
  });
}

}  // namespace
