// SPDX-License-Identifier: ISC
// The stalling file server that stands for a hostile guest's memory: whoever
// touches its page blocks in the kernel until the test releases it, and then
// reads the page whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/ctxsim/stalling_fs_client.h"
#include "tests/support/scratch.h"

namespace quarnkit::testing {
namespace {

#define REQUIRE_STALLING_FS()                                                   \
  if (std::string why = StallingFs::unavailable(); !why.empty()) GTEST_SKIP() << why

const std::string kPage(4096, 'x');

// A child that sends what `touch` got from the page through a pipe; the test
// reads it all once the child has ended.
struct Reader {
  pid_t pid = -1;
  int result = -1;
};

Reader start_reader(const std::function<std::string()>& touch) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(pipe_fds[0]);
    std::string got = touch();
    _exit(write(pipe_fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// What the reader got, once it has ended.
std::string finish(Reader& reader) {
  std::string got = read_to_end(reader.result);
  close(reader.result);
  int status = 0;
  waitpid(reader.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (reader wait status " + std::to_string(status) + ")";
  return got;
}

bool still_blocked(const Reader& reader) {
  int status = 0;
  return waitpid(reader.pid, &status, WNOHANG) == 0;
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string content = read_to_end(fd);
  close(fd);
  return content;
}

std::string read_mapped(const std::string& path, int sharing) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  void* map = mmap(nullptr, kPage.size(), PROT_READ, sharing, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
  // The first byte alone faults the page in; the rest is what the cache got.
  std::string content(1, *static_cast<volatile const char*>(map));
  content.append(static_cast<const char*>(map) + 1, kPage.size() - 1);
  munmap(map, kPage.size());
  return content;
}

TEST(StallingFs, AReaderBlocksUntilReleasedThenReadsThePageWhole) {
  REQUIRE_STALLING_FS();
  StallingFs fs;
  Reader reader = start_reader([&] { return read_file(fs.page()); });
  ASSERT_TRUE(fs.wait_stalled());
  EXPECT_TRUE(still_blocked(reader));
  fs.release();
  EXPECT_EQ(finish(reader), kPage);
}

TEST(StallingFs, AFaultOnAMappingOfThePageBlocksUntilReleased) {
  REQUIRE_STALLING_FS();
  for (int sharing : {MAP_SHARED, MAP_PRIVATE}) {
    SCOPED_TRACE(sharing == MAP_SHARED ? "MAP_SHARED" : "MAP_PRIVATE");
    StallingFs fs;
    Reader reader = start_reader([&] { return read_mapped(fs.page(), sharing); });
    ASSERT_TRUE(fs.wait_stalled());
    EXPECT_TRUE(still_blocked(reader));
    fs.release();
    EXPECT_EQ(finish(reader), kPage);
  }
}

}  // namespace
}  // namespace quarnkit::testing
