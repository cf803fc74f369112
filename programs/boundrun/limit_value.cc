// SPDX-License-Identifier: ISC
#include "programs/boundrun/limit_value.h"

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit::boundrun {
namespace {

// value * factor as a 64-bit pattern, or false when the product does not fit:
// a non-negative value must stay within the unsigned range, a negative one
// within the signed range, so no scaled limit ever wraps.
bool scale(std::int64_t value, std::uint64_t factor, std::uint64_t* result) {
  if (value >= 0) {
    std::uint64_t product;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(value), factor, &product)) return false;
    *result = product;
    return true;
  }
  std::int64_t product;
  if (__builtin_mul_overflow(value, static_cast<std::int64_t>(factor), &product)) return false;
  *result = static_cast<std::uint64_t>(product);
  return true;
}

}  // namespace

int parse_limit_value(std::string_view data, std::uint64_t* value) {
  if (data.starts_with("inf")) {
    *value = kUnlimited;
    return 0;
  }

  // strtol(data, &end, 0) over bytes; out-of-range values saturate as
  // strtol's do.
  ScannedNumber number;
  if (scan_number(data, 0, &number) == -1) return -1;
  std::size_t at = number.end;
  std::uint64_t factor = 1;
  if (at < data.size() && scale_factor(data[at]) != 0) factor = scale_factor(data[at++]);
  if (at < data.size() && data[at] != '\n') {
    errno = EINVAL;
    return -1;
  }
  if (!scale(number.as_long(), factor, value)) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

LimitPair clamp_soft_to_hard(LimitPair pair) {
  if (pair.hard != kUnlimited && (pair.soft == kUnlimited || pair.soft > pair.hard)) pair.soft = pair.hard;
  return pair;
}

}  // namespace quarnkit::boundrun
