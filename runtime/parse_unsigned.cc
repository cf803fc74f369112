// SPDX-License-Identifier: ISC
#include <limits>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

struct UnitSuffix {
  char letter;
  std::uint64_t multiplier;
};

constexpr UnitSuffix kUnitSuffixes[] = {
    {'k', 1000},
    {'m', 1000000},
    {'K', 1024},
    {'M', 1048576},
};

}  // namespace

bool parse_unsigned(const char* text, std::uint64_t* result, bool digits_only) {
  if (text == nullptr) return false;
  std::string_view whole(text);
  ScannedNumber scan = scan_number(whole, 0);
  if (scan.end == 0 || scan.overflowed) return false;
  std::size_t end = scan.end;
  std::uint64_t multiplier = 1;
  if (!digits_only) {
    for (const UnitSuffix& suffix : kUnitSuffixes) {
      if (end < whole.size() && whole[end] == suffix.letter) {
        multiplier = suffix.multiplier;
        ++end;
        break;
      }
    }
  }
  // A sign before a non-zero number is refused: strtoul would negate it
  // modulo 2^64 into some unrelated large number.
  if (scan.negative && scan.magnitude != 0) return false;
  if (scan.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  if (scan.magnitude >= std::numeric_limits<std::uint64_t>::max() / multiplier) return false;
  if (end != whole.size()) return false;
  if (result != nullptr) *result = scan.magnitude * multiplier;
  return true;
}

}  // namespace quarnkit
