// SPDX-License-Identifier: ISC
// Reading and writing the memory of a process that made a context call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ctxsim {

// The caller's memory, at the addresses its call gave: a bad one fails the
// copy (EFAULT) and harms nobody.
bool read_memory(pid_t tid, std::uint64_t address, void* into, std::size_t size);
bool write_memory(pid_t tid, std::uint64_t address, const void* from, std::size_t size);
// A NUL-terminated path of at most PATH_MAX bytes. Returns 0 or the error
// the caller gets.
int read_path(pid_t tid, std::uint64_t address, std::string& path);

}  // namespace ctxsim
