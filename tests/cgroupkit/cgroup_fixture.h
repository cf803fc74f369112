// SPDX-License-Identifier: ISC
// A cgroup root of its own for each test on the real hierarchy, and the
// children the test starts. Whatever the test leaves, its processes are
// killed and its directories removed when it ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cgroupkit/cgroup.h"
#include "runtime/owned_fd.h"

namespace quarnkit::testing {

// How long a test waits for what the kernel or a child does by itself
// before it gives up: far beyond any machine's delay, so that only a fault
// reaches it. Nothing is measured against it.
inline constexpr int kPatienceMs = 60000;

struct Pipe {
  Pipe();
  quarnkit::OwnedFd read_end;
  quarnkit::OwnedFd write_end;
};

// One byte from `fd`, or -1 at its end or when nothing comes in kPatienceMs.
int read_byte(int fd);
void write_byte(int fd, char byte);
// A value another process wrote whole with one write (a pipe keeps writes
// up to PIPE_BUF whole); false when it did not come in kPatienceMs.
bool read_value(int fd, void* value, std::size_t size);

// The text of a cgroup file of the directory, "" when it cannot be read.
std::string read_cgroup_file(int dir, const char* name);
// Writes a cgroup file of the directory; false when the kernel refuses.
bool write_cgroup_file(int dir, const char* name, const std::string& text);

// Waits until cgroup.events of the directory shows `key` with `value`
// ("populated 0", "frozen 1"); false after kPatienceMs.
bool wait_for_event(int dir, const char* key, bool value);

class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a child that runs `body` and exits with its result. It dies with
  // the test process, and is killed and reaped at the end of the test.
  pid_t start_child(const std::function<int()>& body);
  // Reaps a child: its wait status.
  int wait_child(pid_t pid);

  // The errno of `action` (0 when it succeeds) run in a new child that is
  // moved into `context` first; -1 when the child could not be placed.
  int errno_in_context(int context, const std::function<int()>& action);

  cgroupkit::Root root_;

 private:
  std::vector<pid_t> children_;
};

}  // namespace quarnkit::testing
