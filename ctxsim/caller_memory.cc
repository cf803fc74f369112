// SPDX-License-Identifier: ISC
#include "ctxsim/caller_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "runtime/runtime.h"

namespace ctxsim {

int CallerMemory::open(pid_t tid) {
  fd_.reset();
  char path[32] = "/proc/";
  std::size_t length = 6;
  length += quarnkit::fmt_i64(path + length, tid);
  std::string_view("/mem").copy(path + length, 4);
  fd_ = quarnkit::OwnedFd(::open(path, O_RDWR | O_CLOEXEC));
  return fd_.valid() ? 0 : -1;
}

namespace {

// Whatever failed (no memory open, an address above the largest file
// offset, which is not the caller's to give, a page that is not there, a
// short copy), the caller's answer is EFAULT.
int copied(ssize_t n, std::size_t size) {
  if (n == static_cast<ssize_t>(size)) return 0;
  errno = EFAULT;
  return -1;
}

bool addressable(int fd, std::uint64_t address, std::size_t size) {
  return fd >= 0 && address != 0 && address <= static_cast<std::uint64_t>(LLONG_MAX) - size;
}

}  // namespace

int CallerMemory::read(std::uint64_t address, void* into, std::size_t size) const {
  if (!addressable(fd_.get(), address, size)) return copied(-1, size);
  ssize_t n;
  do {
    n = pread(fd_.get(), into, size, static_cast<off_t>(address));
  } while (n < 0 && errno == EINTR);
  return copied(n, size);
}

int CallerMemory::write(std::uint64_t address, const void* from, std::size_t size) const {
  if (!addressable(fd_.get(), address, size)) return copied(-1, size);
  ssize_t n;
  do {
    n = pwrite(fd_.get(), from, size, static_cast<off_t>(address));
  } while (n < 0 && errno == EINTR);
  return copied(n, size);
}

// Read page by page, so a string that ends just before an unmapped page is
// still read.
int CallerMemory::read_path(std::uint64_t address, std::string& path) const {
  constexpr std::uint64_t kPage = 4096;
  path.clear();
  while (path.size() < PATH_MAX) {
    std::size_t chunk = static_cast<std::size_t>(kPage - (address % kPage));
    chunk = std::min<std::size_t>(chunk, PATH_MAX - path.size());
    char piece[kPage];
    if (address + chunk < address) return copied(-1, chunk);
    if (read(address, piece, chunk) != 0) return -1;
    std::size_t end = std::string_view(piece, chunk).find('\0');
    if (end != std::string_view::npos) {
      path.append(piece, end);
      return 0;
    }
    path.append(piece, chunk);
    address += chunk;
  }
  errno = ENAMETOOLONG;
  return -1;
}

}  // namespace ctxsim
