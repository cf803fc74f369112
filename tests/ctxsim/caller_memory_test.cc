// SPDX-License-Identifier: ISC
// The caller's memory as ctxsim reaches it: a handle opened while the call
// is pending stays with the program that made it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ctxsim/caller_memory.h"

namespace {

char g_record[64] = "the caller's record";

TEST(CtxsimCallerMemory, StaysWithTheProgramThatMadeTheCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open another process's memory";
  int go[2];
  int execed[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(execed[0]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    // The new program keeps running until the test is done with it; the
    // pipe closes on exec, which tells the test the old image is gone.
    execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  close(execed[1]);
  const auto address = reinterpret_cast<std::uint64_t>(g_record);

  ctxsim::CallerMemory before;
  ASSERT_EQ(before.open(child), 0);
  char read_back[sizeof g_record] = {};
  ASSERT_EQ(before.read(address, read_back, sizeof read_back), 0);
  EXPECT_STREQ(read_back, "the caller's record");
  EXPECT_EQ(before.write(address, "answer", 7), 0);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  char byte;
  EXPECT_EQ(read(execed[0], &byte, 1), 0);  // closed by the exec
  // Whatever lies at that address in the new program is not written.
  EXPECT_EQ(before.write(address, "answer", 7), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(before.read(address, read_back, sizeof read_back), -1);
  EXPECT_EQ(errno, EFAULT);
  std::string path;
  EXPECT_EQ(before.read_path(address, path), -1);
  EXPECT_EQ(errno, EFAULT);

  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(execed[0]);
}

TEST(CtxsimCallerMemory, BadAddressesFailTheCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open another process's memory";
  ctxsim::CallerMemory memory;
  ASSERT_EQ(memory.open(getpid()), 0);
  char buffer[8];
  for (std::uint64_t address : {std::uint64_t{0}, std::uint64_t{8}, ~std::uint64_t{0} - 3,
                                std::uint64_t{1} << 63}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(memory.read(address, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(memory.write(address, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  ctxsim::CallerMemory closed;
  EXPECT_EQ(closed.read(reinterpret_cast<std::uint64_t>(buffer), buffer, sizeof buffer), -1);
}

}  // namespace
