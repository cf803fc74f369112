// SPDX-License-Identifier: ISC
#include "tests/ctxsim/stalling_fs_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "tests/support/run_program.h"

namespace quarnkit::testing {
namespace {

// How long the client waits for what the program or the kernel does by
// itself: far beyond any machine's delay, so only a fault reaches it.
constexpr int kPatienceMs = 60000;

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `fd` to become readable until the deadline: false when it passed.
bool readable_before(int fd, std::int64_t deadline) {
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Starts the program with a pipe for standard input and one for standard
// output; standard error stays the test's, so its messages reach the log.
pid_t start(const std::string& mount_point, quarnkit::OwnedFd& input, quarnkit::OwnedFd& output) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  std::string path = test_program_path("ctxsim-stallfs");
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the copies without close-on-exec.
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execl(path.c_str(), "ctxsim-stallfs", mount_point.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input = quarnkit::OwnedFd(in[1]);
  output = quarnkit::OwnedFd(out[0]);
  return pid;
}

// Reaps the child, waiting at most until the deadline: its wait status, or
// -1 when it had to be killed.
int reap_before(pid_t pid, std::int64_t deadline) {
  quarnkit::OwnedFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool killed = !exited.valid() || !readable_before(exited.get(), deadline);
  if (killed) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return killed ? -1 : status;
}

}  // namespace

std::string StallingFs::unavailable() {
  if (geteuid() != 0) return "mounting a FUSE file system needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no usable /dev/fuse";
  return "";
}

StallingFs::StallingFs() : mount_point_(scratch_ / "mnt") {
  scratch_.make_dir("mnt");
  pid_ = start(mount_point_, input_, output_);
  if (pid_ < 0) throw std::runtime_error("cannot start ctxsim-stallfs");
  if (read_line() != "ready") {
    stop();
    throw std::runtime_error("ctxsim-stallfs did not mount its file system");
  }
}

StallingFs::~StallingFs() { stop(); }

std::string StallingFs::read_line() {
  // Byte by byte: what follows the line stays in the pipe for the next call.
  std::string line;
  std::int64_t deadline = now_ms() + kPatienceMs;
  char byte = 0;
  while (readable_before(output_.get(), deadline)) {
    ssize_t n = read(output_.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (byte == '\n') return line;
    line += byte;
  }
  return line + "(no whole line)";
}

bool StallingFs::wait_stalled() { return read_line() == "stalled"; }

void StallingFs::release() {
  if (released_) return;
  released_ = true;
  input_.reset();
  // SIGTERM too: a child the test forked holds a copy of the pipe's writing
  // end, and the program would see no end of its input while it lives.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void StallingFs::stop() {
  release();
  if (pid_ > 0) {
    int status = reap_before(pid_, now_ms() + kPatienceMs);
    if (status != 0)
      ADD_FAILURE() << "ctxsim-stallfs did not end by itself with status 0 (wait status " << status
                    << ", -1: killed after waiting): something still uses its file system";
    pid_ = -1;
  }
  // Left behind only by a program that was killed: reads fail with ENOTCONN
  // there until it goes.
  umount2(mount_point_.c_str(), MNT_DETACH);
  rmdir(mount_point_.c_str());
}

}  // namespace quarnkit::testing
