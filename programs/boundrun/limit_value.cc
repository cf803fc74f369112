// SPDX-License-Identifier: ISC
#include "programs/boundrun/limit_value.h"

#include "runtime/runtime.h"

namespace quarnkit::boundrun {
namespace {

struct ScaleLetter {
  char letter;
  std::uint64_t factor;
};

constexpr ScaleLetter kScaleLetters[] = {
    {'K', 1024},
    {'M', 1048576},
    {'k', 1000},
    {'m', 1000000},
};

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

LimitValue parse_limit_value(std::string_view data) {
  if (data.starts_with("inf")) return {true, kUnlimited};

  // strtol(data, &end, 0) over bytes; out-of-range values saturate as
  // strtol's do.
  ScannedNumber number = scan_number(data, 0);
  if (number.end == 0) return {false, 0};
  std::size_t at = number.end;
  std::uint64_t factor = 1;
  if (at < data.size()) {
    for (const ScaleLetter& scale_letter : kScaleLetters) {
      if (data[at] == scale_letter.letter) {
        factor = scale_letter.factor;
        ++at;
        break;
      }
    }
  }
  if (at < data.size() && data[at] != '\n') return {false, 0};

  std::uint64_t value;
  if (!scale(number.as_long(), factor, &value)) return {false, 0};
  return {true, value};
}

LimitPair clamp_soft_to_hard(LimitPair pair) {
  if (pair.hard != kUnlimited && (pair.soft == kUnlimited || pair.soft > pair.hard)) pair.soft = pair.hard;
  return pair;
}

}  // namespace quarnkit::boundrun
