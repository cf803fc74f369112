// SPDX-License-Identifier: ISC
#include <cerrno>
#include <limits>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

struct ScaleLetter {
  char letter;
  std::uint64_t factor;
};

// The one table of scale letters: option values and limit files alike.
constexpr ScaleLetter kScaleLetters[] = {
    {'k', 1000},
    {'m', 1000000},
    {'K', 1024},
    {'M', 1048576},
};

int refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

std::uint64_t scale_factor(char letter) {
  for (const ScaleLetter& scale : kScaleLetters)
    if (scale.letter == letter) return scale.factor;
  return 0;
}

int parse_unsigned(std::string_view text, std::uint64_t* result, bool digits_only) {
  ScannedNumber scan;
  if (scan_number(text, 0, &scan) == -1) return -1;
  if (scan.overflowed) return refuse(ERANGE);
  std::size_t end = scan.end;
  std::uint64_t multiplier = 1;
  if (!digits_only && end < text.size() && scale_factor(text[end]) != 0) multiplier = scale_factor(text[end++]);
  // A sign before a non-zero number is refused: strtoul would negate it
  // modulo 2^64 into some unrelated large number.
  if (scan.negative && scan.magnitude != 0) return refuse(EINVAL);
  if (scan.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse(ERANGE);
  if (scan.magnitude >= std::numeric_limits<std::uint64_t>::max() / multiplier) return refuse(ERANGE);
  if (end != text.size()) return refuse(EINVAL);
  if (result != nullptr) *result = scan.magnitude * multiplier;
  return 0;
}

}  // namespace quarnkit
