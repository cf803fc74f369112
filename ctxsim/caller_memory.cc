// SPDX-License-Identifier: ISC
#include "ctxsim/caller_memory.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <string_view>

namespace ctxsim {

bool read_memory(pid_t tid, std::uint64_t address, void* into, std::size_t size) {
  if (address == 0) return false;
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_memory(pid_t tid, std::uint64_t address, const void* from, std::size_t size) {
  if (address == 0) return false;
  iovec local{const_cast<void*>(from), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_writev(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Read page by page, so a string that ends just before an unmapped page is
// still read.
int read_path(pid_t tid, std::uint64_t address, std::string& path) {
  constexpr std::uint64_t kPage = 4096;
  path.clear();
  while (path.size() < PATH_MAX) {
    std::size_t chunk = static_cast<std::size_t>(kPage - (address % kPage));
    chunk = std::min<std::size_t>(chunk, PATH_MAX - path.size());
    char piece[kPage];
    if (address + chunk < address || !read_memory(tid, address, piece, chunk)) return EFAULT;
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
