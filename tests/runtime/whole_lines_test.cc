// SPDX-License-Identifier: ISC
// A report is one write: two processes reporting at once into one pipe give
// whole lines, never a line with pieces of the other's inside it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "tests/support/scratch.h"

// The identity of this test binary, as a program would declare its own.
const quarnkit::ProgramIdentity quarnkit::kProgram{"stampguest: ", 255, 255};

namespace {

constexpr int kReports = 2000;

// Each writer's label is long enough that its pieces, written one by one,
// would often be cut by the other writer's.
const std::string kFirst(300, 'a');
const std::string kSecond(300, 'b');

std::string expected_line(const std::string& argument, int errnum) {
  return "stampguest: open(\"" + argument + "\"): " + std::strerror(errnum) + "\n";
}

// A child that waits for the go byte, then makes `kReports` reports on its
// standard error, the shared pipe.
pid_t start_writer(int go, int shared, const std::string& argument, int errnum, bool as_message) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(shared, 2);
  char byte;
  if (read(go, &byte, 1) != 1) _exit(2);
  for (int i = 0; i < kReports; ++i) {
    if (as_message) {
      quarnkit::report_message({"open(\"", argument, "\"): ", std::strerror(errnum)});
    } else {
      errno = errnum;
      quarnkit::report_failure(quarnkit::Label::quoted("open", argument));
    }
  }
  _exit(0);
}

void expect_whole_lines(bool as_message) {
  int go[2], shared[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(shared), 0);
  pid_t first = start_writer(go[0], shared[1], kFirst, ENOENT, as_message);
  pid_t second = start_writer(go[0], shared[1], kSecond, EACCES, as_message);
  close(go[0]);
  close(shared[1]);
  // One byte each: both start at once, and the pipe fills while they write.
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);

  std::string received = quarnkit::testing::read_to_end(shared[0]);
  close(shared[0]);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_EQ(status, 0);

  const std::string one = expected_line(kFirst, ENOENT);
  const std::string two = expected_line(kSecond, EACCES);
  int ones = 0, twos = 0;
  std::string_view rest = received;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "the output ends inside a line";
    std::string_view line = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    if (line == one) {
      ++ones;
    } else if (line == two) {
      ++twos;
    } else {
      FAIL() << "a line mixed from two reports: " << line;
    }
  }
  EXPECT_EQ(ones, kReports);
  EXPECT_EQ(twos, kReports);
}

TEST(WholeLines, TwoProcessesReportingIntoOnePipeGiveWholeFailureLines) { expect_whole_lines(false); }

TEST(WholeLines, TwoProcessesReportingIntoOnePipeGiveWholeMessageLines) { expect_whole_lines(true); }

}  // namespace
