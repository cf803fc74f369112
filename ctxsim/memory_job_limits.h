// SPDX-License-Identifier: ISC
// The bounds of the reads and writes of callers' memory under way
// (memory_jobs.h), in a header of their own: the scenario, which may lower
// one guest context's, reads them without the supervisor's.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/memory_job_limits.h: for code that links ctxsim_core"
#endif

#include <cstddef>

namespace ctxsim {

// How many jobs may be under way at once, stalled ones included (each holds
// a thread of the servant): everyone's together, the guests' together, and
// one guest context's. A guest whose pages never come stalls its own
// context's share alone. The host (context 0) is held to the first bound
// only; the guests together stay a quarter below it, so however many
// contexts stall, the host always has that quarter for its own calls.
inline constexpr std::size_t kMaxMemoryJobs = 4096;
inline constexpr std::size_t kMaxGuestMemoryJobs = kMaxMemoryJobs - kMaxMemoryJobs / 4;
inline constexpr std::size_t kMaxContextMemoryJobs = 256;
static_assert(kMaxContextMemoryJobs <= kMaxGuestMemoryJobs && kMaxGuestMemoryJobs < kMaxMemoryJobs);

}  // namespace ctxsim
