// SPDX-License-Identifier: ISC
#include <climits>

#include "runtime/runtime.h"

namespace quarnkit {

int atoi_clamped(std::string_view text, int* result) {
  // No digit at all leaves the empty scan, which reads as 0, as atoi does.
  ScannedNumber scan;
  scan_number(text, 10, &scan);
  std::int64_t value = scan.as_long();
  if (value > INT_MAX) {
    *result = INT_MAX;
  } else if (value < INT_MIN) {
    *result = INT_MIN;
  } else {
    *result = static_cast<int>(value);
  }
  return 0;
}

}  // namespace quarnkit
