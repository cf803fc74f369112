// SPDX-License-Identifier: ISC
// The value of one limit file: "inf", or a number as strtol reads it in
// base 0 with an optional scale letter, ending at the end of the data or at a
// newline. Pure functions over the bytes read, shared by boundrun, its tests
// and its fuzz target.
#pragma once
#ifndef QUARNKIT_USES_BOUNDRUN_CORE
#error "programs/boundrun/limit_value.h: for code that links boundrun_core"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnkit::boundrun {

// The unlimited value of rlim_t: all 64 bits set.
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// Only this many bytes of a limit file are looked at.
inline constexpr std::size_t kValueBytes = 127;

// Reads `data` (the bytes of one read of a limit file) into *value, the
// 64-bit pattern handed to setrlimit: kUnlimited for "inf". Returns 0, or -1
// with errno EINVAL (no digit, or anything but a newline or the end directly
// after the number and its scale letter) or ERANGE (a scaled value that does
// not fit in 64 bits); *value is then left alone.
int parse_limit_value(std::string_view data, std::uint64_t* value);

struct LimitPair {
  std::uint64_t soft;
  std::uint64_t hard;
};

// A finite hard limit caps the soft one; an unlimited soft value counts as
// greater than any finite hard value.
LimitPair clamp_soft_to_hard(LimitPair pair);

}  // namespace quarnkit::boundrun
