// SPDX-License-Identifier: ISC
#include "programs/namebroker/id_argument.h"

#include "runtime/runtime.h"

namespace quarnkit::namebroker {

int parse_id_argument(std::string_view text, std::int32_t* id) {
  std::int64_t value = 0;
  if (scan_bounded(text, 10, INT32_MIN, INT32_MAX, &value) == -1) return -1;
  *id = static_cast<std::int32_t>(value);
  return 0;
}

}  // namespace quarnkit::namebroker
