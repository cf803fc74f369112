// SPDX-License-Identifier: ISC
// ctxsim_caller CALLS: asks for its own context CALLS times (after a short
// warm-up), each call timed alone, and prints the median in nanoseconds.
// Last, it sends the word kDone, which tells the minimal responder to stop
// (ctxsim answers it as an unknown command).
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/figure_row.h"

namespace {

constexpr long kContextCall = 236;
constexpr std::uint32_t kGetTaskXid = 0x2e010000;
constexpr std::uint32_t kDone = 0xffffffff;
constexpr int kWarmUp = 200;

}  // namespace

int main(int argc, char** argv) {
  long calls = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (calls < 1) {
    std::fprintf(stderr, "usage: ctxsim_caller CALLS\n");
    return 2;
  }
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(calls));
  for (long i = -kWarmUp; i < calls; ++i) {
    double start = bench::seconds_now();
    long result = syscall(kContextCall, kGetTaskXid, 0, nullptr);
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
