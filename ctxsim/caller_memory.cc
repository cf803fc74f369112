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

// Addresses above the largest file offset are not the caller's to give.
bool CallerMemory::read(std::uint64_t address, void* into, std::size_t size) const {
  if (!fd_.valid() || address == 0 || address > static_cast<std::uint64_t>(LLONG_MAX) - size) return false;
  ssize_t n;
  do {
    n = pread(fd_.get(), into, size, static_cast<off_t>(address));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool CallerMemory::write(std::uint64_t address, const void* from, std::size_t size) const {
  if (!fd_.valid() || address == 0 || address > static_cast<std::uint64_t>(LLONG_MAX) - size) return false;
  ssize_t n;
  do {
    n = pwrite(fd_.get(), from, size, static_cast<off_t>(address));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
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
    if (address + chunk < address || !read(address, piece, chunk)) return EFAULT;
    std::size_t end = std::string_view(piece, chunk).find('\0');
    if (end != std::string_view::npos) {
      path.append(piece, end);
      return 0;
    }
    path.append(piece, chunk);
    address += chunk;
  }
  return ENAMETOOLONG;
}

}  // namespace ctxsim
