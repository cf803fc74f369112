// SPDX-License-Identifier: ISC
#include "programs/namebroker/id_argument.h"

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit::namebroker {

int parse_id_argument(std::string_view text, std::int32_t* id) {
  ScannedNumber scan;
  if (scan_number(text, 10, &scan) == -1) return -1;
  // Negative numbers may reach 2^31, so "-2147483648" gives INT32_MIN; positive ones reach
  // UINT32_MAX, whose pattern lands as -1.
  std::uint64_t limit = scan.negative ? std::uint64_t{1} << 31 : UINT32_MAX;
  if (scan.overflowed || scan.magnitude > limit) {
    errno = ERANGE;
    return -1;
  }
  // A negative value is negated modulo 2^32: "-5" becomes 4294967291, the pattern of -5.
  auto bits = static_cast<std::uint32_t>(scan.magnitude);
  *id = static_cast<std::int32_t>(scan.negative ? 0u - bits : bits);
  return 0;
}

}  // namespace quarnkit::namebroker
