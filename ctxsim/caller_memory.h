// SPDX-License-Identifier: ISC
// The memory of a process that made a context call, through its
// /proc/TID/mem. The descriptor is opened before the call is checked to be
// still pending, and stays bound to the program the caller ran then: when
// another thread executes a new program meanwhile, reads and writes fail
// instead of landing in the new one.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/caller_memory.h: for code that links ctxsim_core"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/owned_fd.h"

namespace ctxsim {

class CallerMemory {
 public:
  CallerMemory() = default;
  CallerMemory(const CallerMemory&) = delete;
  CallerMemory& operator=(const CallerMemory&) = delete;

  // Opens the thread's memory (only where /proc shows ctxsim's own pid
  // namespace). Returns 0, or -1 with errno.
  int open(pid_t tid);
  // The descriptor, as open() opened it (elsewhere, maybe).
  void adopt(quarnkit::OwnedFd fd) { fd_ = std::move(fd); }
  int fd() const { return fd_.get(); }

  // Copies `size` bytes whole: 0, or -1 with errno EFAULT. A bad address
  // fails the copy and harms nobody.
  int read(std::uint64_t address, void* into, std::size_t size) const;
  int write(std::uint64_t address, const void* from, std::size_t size) const;
  // A NUL-terminated path of at most PATH_MAX bytes: 0, or -1 with errno
  // (EFAULT, ENAMETOOLONG).
  int read_path(std::uint64_t address, std::string& path) const;

 private:
  quarnkit::OwnedFd fd_;
};

}  // namespace ctxsim
