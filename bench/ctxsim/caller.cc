// SPDX-License-Identifier: ISC
// ctxsim_caller [--version-query] CALLS: asks for its own context CALLS
// times (after a short warm-up), each call timed alone, and prints the
// median in nanoseconds. With --version-query it asks for the interface
// version instead, a call that names no context.
// Last, it sends the word kDone, which tells the minimal responder to stop
// (ctxsim answers it as an unknown command).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/ctxsim/timed_calls.h"

namespace {

constexpr std::uint32_t kDone = 0xffffffff;

}  // namespace

int main(int argc, char** argv) {
  const bool version_query = argc == 3 && std::strcmp(argv[1], "--version-query") == 0;
  const std::uint32_t command = version_query ? ctxsim_bench::kVersionQuery : ctxsim_bench::kGetTaskXid;
  long calls = argc == 2 || version_query ? std::strtol(argv[argc - 1], nullptr, 10) : 0;
  if (calls < 1) {
    std::fprintf(stderr, "usage: ctxsim_caller [--version-query] CALLS\n");
    return 2;
  }
  double median = ctxsim_bench::median_call_ns(command, calls);
  if (median < 0) {
    std::perror("ctxsim_caller: context call");
    return 1;
  }
  syscall(ctxsim_bench::kContextCall, kDone, 0, nullptr);
  std::printf("%.0f\n", median);
  return 0;
}
