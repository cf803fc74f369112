// SPDX-License-Identifier: ISC
// The numbers of -c, -u and -g. Each names an identity the broker takes on,
// so a text that is not a number is refused rather than read as 0 (which
// would mean root, or the host context).
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnkit::namebroker {

// A decimal number with an optional sign, nothing before or after it,
// within the range of a signed 32-bit number: 0 with it in *id, or -1 with
// errno EINVAL or ERANGE.
int parse_id_argument(std::string_view text, std::int32_t* id);

}  // namespace quarnkit::namebroker
