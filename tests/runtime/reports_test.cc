// SPDX-License-Identifier: ISC
// The fatal report and report_error: exact bytes and exit statuses, checked in
// a child process so the report can end it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/runtime.h"
#include "tests/support/scratch.h"

// The identity of this test binary, as a program would declare its own.
const quarnkit::ProgramIdentity quarnkit::kProgram{"stampguest: ", 255, 255};

namespace {

// Captured standard error, plus the exit status or -1 if the child didn't exit normally.
struct ChildResult {
  std::string err;
  int status;
};

// Runs `body` in a child whose standard error is captured.
ChildResult in_child(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child's standard error goes into the pipe.
    dup2(fds[1], 2);
    close(fds[0]);
    body();
    // Status 77 marks a body that returned instead of ending the process.
    _exit(77);
  }
  // The parent closes its write end so read sees end-of-file once the child exits.
  close(fds[1]);
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DieOnError, FalseFlagHasNoEffect) {
  // A false condition makes die_on_error return, so the child reaches the 77 exit.
  ChildResult r = in_child([] { quarnkit::die_on_error(false, "open()"); });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 77);
}

TEST(DieOnError, ReportsPrefixLabelAndTheSavedErrorThenExitsWithTheFatalStatus) {
  quarnkit::testing::ScratchDir dir;
  const std::string missing = dir / "missing/file";
  ChildResult r = in_child([&missing] {
    // The directory "missing" is never created, so open fails with ENOENT.
    int fd = open(missing.c_str(), O_RDONLY);
    quarnkit::die_on_error(fd == -1, "open()");
  });
  EXPECT_EQ(r.err, std::string("stampguest: open(): ") + strerror(ENOENT) + "\n");
  // 255 is the fatal status in kProgram above.
  EXPECT_EQ(r.status, 255);
}

TEST(DieOnError, QuotedLabelsShowTheirArguments) {
  ChildResult one = in_child([] {
    errno = EACCES;
    // Each quoted argument is wrapped in double quotes and separated by a comma without a space.
    quarnkit::die_on_error(true, quarnkit::Label::quoted("chroot", "/srv/guest"));
  });
  EXPECT_EQ(one.err, std::string("stampguest: chroot(\"/srv/guest\"): ") + strerror(EACCES) + "\n");
  ChildResult two = in_child([] {
    errno = EEXIST;
    quarnkit::die_on_error(true, quarnkit::Label::quoted("symlink", "/a", "/b"));
  });
  EXPECT_EQ(two.err, std::string("stampguest: symlink(\"/a\",\"/b\"): ") + strerror(EEXIST) + "\n");
}

TEST(ReportError, WritesLikePerrorAndKeepsErrno) {
  // report_error adds no program prefix. Exiting 0 only if errno is still ESRCH checks that the
  // report kept errno.
  ChildResult r = in_child([] {
    errno = ESRCH;
    quarnkit::report_error("endwatch: qc_wait_exit()");
    _exit(errno == ESRCH ? 0 : 1);
  });
  EXPECT_EQ(r.err, std::string("endwatch: qc_wait_exit(): ") + strerror(ESRCH) + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportFailure, WritesThePrefixGoesOnAndKeepsErrno) {
  // report_failure and report_message add the prefix and return. The braced parts are joined with
  // nothing between them.
  ChildResult r = in_child([] {
    errno = ENOSPC;
    quarnkit::report_failure("write()");
    quarnkit::report_message("Can not operate in context 0");
    quarnkit::report_message({"invalid number '", "4x", "' for -c"});
    _exit(errno == ENOSPC ? 0 : 1);
  });
  EXPECT_EQ(r.err, std::string("stampguest: write(): ") + strerror(ENOSPC) +
                       "\nstampguest: Can not operate in context 0\nstampguest: invalid number '4x' for -c\n");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportError, UnknownErrorNumbersGetTheGenericText) {
  ChildResult r = in_child([] {
    errno = 4242;
    quarnkit::report_error("x()");
  });
  // The expected text is fixed rather than built from strerror.
  EXPECT_EQ(r.err, "x(): Unknown error 4242\n");
}

}  // namespace
