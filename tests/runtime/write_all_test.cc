// SPDX-License-Identifier: ISC
// write_all and write_pieces: every byte arrives through a pipe that takes
// less than the whole buffer at once, and a failure keeps the write's own
// errno.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/scratch.h"

namespace {

// Everything the child `body` writes on a pipe that holds 4096 bytes.
// `meanwhile` runs before the first read, with the writer and the pipe's
// reading end.
std::string written_by(const std::function<int(int fd)>& body,
                       const std::function<void(pid_t writer, int fd)>& meanwhile = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  if (meanwhile) meanwhile(writer, fds[0]);
  std::string received = quarnkit::testing::read_to_end(fds[0]);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  return received;
}

TEST(WriteAll, WritesEverythingThroughShortWrites) {
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received = written_by([&sent](int fd) { return quarnkit::write_all(fd, sent) == 0 ? 0 : 1; });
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

std::string long_piece(char letter) { return std::string(100000, letter); }

void ignore_signal(int) {}

// A signal that comes while writev(2) waits on a full pipe ends the call
// with what it wrote so far: the rest must follow, from inside the piece
// where the pipe was full.
TEST(WritePieces, GoesOnAfterAShortWriteCutInsideAPiece) {
  std::string received = written_by(
      [](int fd) {
        struct sigaction interrupt {};
        interrupt.sa_handler = ignore_signal;  // no SA_RESTART: the call returns early
        sigaction(SIGUSR1, &interrupt, nullptr);
        std::string a = long_piece('a'), c = long_piece('c');
        quarnkit::write_pieces(fd, {a, "", "b", c, "\n"});
        return 0;
      },
      [](pid_t writer, int fd) {
        // The pipe is full only while the writer is inside writev(2): nothing
        // else writes to it.
        int queued = 0;
        while (ioctl(fd, FIONREAD, &queued) == 0 && queued < 4096) sched_yield();
        kill(writer, SIGUSR1);
      });
  EXPECT_TRUE(received == long_piece('a') + "b" + long_piece('c') + "\n");
}

TEST(WritePieces, MorePiecesThanOneCallTakesAllArriveInOrder) {
  std::string received = written_by([](int fd) {
    std::vector<std::string_view> pieces;
    for (int i = 0; i < 200; ++i) pieces.push_back(i % 2 == 0 ? "even," : "odd,");
    quarnkit::write_pieces(fd, pieces);
    return 0;
  });
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += i % 2 == 0 ? "even," : "odd,";
  EXPECT_EQ(received, expected);
}

}  // namespace
