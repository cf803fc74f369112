// SPDX-License-Identifier: ISC
#include <climits>

#include "runtime/runtime.h"

namespace quarnkit {

int atoi_clamped(std::string_view text) {
  // No digit at all reads as 0, as it does for atoi.
  std::int64_t value = scan_number(text, 10).as_long();
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace quarnkit
