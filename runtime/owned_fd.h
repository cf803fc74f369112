// SPDX-License-Identifier: ISC
// A descriptor closed when its owner goes, so that every early return of a
// function that opened several files closes them all.
#pragma once
#ifndef QUARNKIT_USES_RUNTIME
#error "runtime/owned_fd.h: for code that links quarnkit_runtime"
#endif

#include <unistd.h>

#include <cerrno>

namespace quarnkit {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes it, keeping errno: a close on a failure path must not hide the
  // error that is being returned.
  void reset() {
    if (fd_ < 0) return;
    int saved = errno;
    close(fd_);
    errno = saved;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace quarnkit
