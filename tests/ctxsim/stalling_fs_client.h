// SPDX-License-Identifier: ISC
// ctxsim-stallfs run for one test: a file, "page", whose first read blocks
// whoever made it (a read(2), a fault on a mapping of it, another process
// reading a mapping through /proc) in the kernel until the test releases
// it. This is how a hostile guest stalls anyone who touches its memory.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/owned_fd.h"
#include "tests/support/scratch.h"

namespace quarnkit::testing {

class StallingFs {
 public:
  // Why this machine cannot run it (not root, no /dev/fuse), or "" when it
  // can: for GTEST_SKIP.
  static std::string unavailable();

  // Mounts it on a scratch directory of its own and waits until it serves;
  // throws std::runtime_error when the program does not get there (its
  // message is on the test's standard error).
  StallingFs();
  // Releases it, waits until the program has ended (it ends once the last
  // process using the file system has let go of it; killed when that takes
  // longer than any machine's delay), fails the test when it did not end
  // with 0, and removes whatever is left of the mount.
  ~StallingFs();
  StallingFs(const StallingFs&) = delete;
  StallingFs& operator=(const StallingFs&) = delete;

  const std::string& mount_point() const { return mount_point_; }
  // The file: 4096 bytes, readable by everyone.
  std::string page() const { return mount_point_ + "/page"; }
  pid_t pid() const { return pid_; }

  // Waits until the program holds one more read of the page: its reader is
  // blocked in the kernel then. False when the program ended or said
  // something else, or nothing came in a time only a fault reaches.
  bool wait_stalled();
  // Ends the stall: the held reads and every later one get 4096 bytes of
  // 'x'. The file system is lazily unmounted at the same time: processes
  // that hold the file keep reading it, a new lookup finds nothing.
  void release();

 private:
  std::string read_line();
  void stop();

  ScratchDir scratch_;
  std::string mount_point_;
  pid_t pid_ = -1;
  quarnkit::OwnedFd input_;   // the program's standard input, for release()
  quarnkit::OwnedFd output_;  // its standard output: "ready", "stalled"
  bool released_ = false;
};

}  // namespace quarnkit::testing
