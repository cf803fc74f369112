// SPDX-License-Identifier: ISC
// write_all: every byte arrives through a pipe that takes less than the
// whole buffer at once, and a failure keeps the write's own errno.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/runtime.h"

namespace {

TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    _exit(quarnkit::write_all(fds[1], sent) == 0 ? 0 : 1);
  }
  close(fds[1]);
  std::string received;
  char buffer[1000];  // smaller reads than the pipe holds: the writer is cut short
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(received == sent);
}

TEST(WriteAll, AFailureReportsTheWritesError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  errno = 0;
  EXPECT_EQ(quarnkit::write_all(fds[1], "text"), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);

  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(quarnkit::write_all(full, "text"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(quarnkit::write_all(full, ""), 0);  // nothing to write: no call at all
  close(full);
}

}  // namespace
