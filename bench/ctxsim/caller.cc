// SPDX-License-Identifier: ISC
// ctxsim_caller [--version-query] CALLS: asks for its own context CALLS
// times (after a short warm-up), each call timed alone, and prints the
// median in nanoseconds. With --version-query it asks for the interface
// version instead, a call that names no context.
// Last, it sends the word kDone, which tells the minimal responder to stop
// (ctxsim answers it as an unknown command).
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/figure_row.h"

namespace {

constexpr long kContextCall = 236;
constexpr std::uint32_t kGetTaskXid = 0x2e010000;
constexpr std::uint32_t kVersionQuery = 0x00000000;
constexpr std::uint32_t kDone = 0xffffffff;
constexpr int kWarmUp = 200;

}  // namespace

int main(int argc, char** argv) {
  const bool version_query = argc == 3 && std::strcmp(argv[1], "--version-query") == 0;
  const std::uint32_t command = version_query ? kVersionQuery : kGetTaskXid;
  long calls = argc == 2 || version_query ? std::strtol(argv[argc - 1], nullptr, 10) : 0;
  if (calls < 1) {
    std::fprintf(stderr, "usage: ctxsim_caller [--version-query] CALLS\n");
    return 2;
  }
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(calls));
  for (long i = -kWarmUp; i < calls; ++i) {
    double start = bench::seconds_now();
    long result = syscall(kContextCall, command, 0, nullptr);
    double took = bench::seconds_now() - start;
    if (result < 0) {
      std::perror("ctxsim_caller: context call");
      return 1;
    }
    if (i >= 0) ns.push_back(took * 1e9);
  }
  syscall(kContextCall, kDone, 0, nullptr);
  std::printf("%.0f\n", bench::median(ns));
  return 0;
}
