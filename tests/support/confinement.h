// SPDX-License-Identifier: ISC
// Fixtures that turn the file system against a program which must stay
// inside its starting directory: a directory moved out and back while the
// program walks below it, and kernel file systems (proc, sysfs) inside the directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/run_program.h"

namespace quarnkit::testing {

// Makes `depth` directories "d" below base/x/y and returns the contents of
// a symbolic link in `base` that walks down them, climbs with more ".."
// than the whole chain is deep, then names `target` (an absolute path)
// from where the climb ended. With `base` as the root the climb stops at
// it; a walk that leaves the root through a moved "y" reaches `target`.
std::string make_climbing_chain(const std::string& base, int depth, const std::string& target);

// Renames `home` to `away` and back, again and again, in a child process
// from construction (which returns once the first move is made) until
// destruction, which leaves the directory at `home`.
class DirectoryMover {
 public:
  DirectoryMover(const std::string& home, const std::string& away);
  ~DirectoryMover();
  DirectoryMover(const DirectoryMover&) = delete;
  DirectoryMover& operator=(const DirectoryMover&) = delete;

 private:
  std::string home_;
  std::string away_;
  pid_t pid_ = -1;
};

// Mounts a kernel file system of the given type ("proc", "sysfs") on
// `directory` in a mount namespace that this test process makes its own, so
// the rest of the system never sees the mount; unmounted on destruction.
// error() is empty on success.
class PrivateMount {
 public:
  PrivateMount(const std::string& directory, const char* type);
  ~PrivateMount();
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string directory_;
  std::string error_;
};

// Path of the test helper that runs a program as a kernel without the
// system call of the given number would: the call fails with ENOSYS.
std::string without_syscall_path();

// `run` as such a kernel would run it: through that helper.
ProgramRun without_syscall(ProgramRun run, long number);

}  // namespace quarnkit::testing
