// SPDX-License-Identifier: ISC
// One context call timed over and over, as the ctxsim figures' callers do.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "bench/figure_row.h"

namespace ctxsim_bench {

inline constexpr long kContextCall = 236;
inline constexpr std::uint32_t kGetTaskXid = 0x2e010000;
inline constexpr std::uint32_t kVersionQuery = 0x00000000;

// The median, in nanoseconds, of `calls` calls of `command` (with no
// context and no record), each timed alone after a short warm-up that
// brings the caches and ctxsim's buffers up; -1 with errno when a call
// fails.
inline double median_call_ns(std::uint32_t command, long calls) {
  constexpr int kWarmUp = 200;
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(calls));
  for (long i = -kWarmUp; i < calls; ++i) {
    double start = bench::seconds_now();
    long result = syscall(kContextCall, command, 0, nullptr);
    double took = bench::seconds_now() - start;
    if (result < 0) return -1;
    if (i >= 0) ns.push_back(took * 1e9);
  }
  return bench::median(ns);
}

}  // namespace ctxsim_bench
