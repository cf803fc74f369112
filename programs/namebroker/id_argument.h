// SPDX-License-Identifier: ISC
// The numbers of -c, -u and -g, read as atoi reads them: leading white
// space, an optional sign, decimal digits up to the first other character,
// which ends the number. Each names an identity the broker takes on, so a
// text without any digit (atoi's 0: root, or the host context) is refused,
// and so is a number no 32-bit id holds (which atoi would wrap around to
// some other id, 0 among them).
#pragma once
#ifndef QUARNKIT_USES_NAMEBROKER_CORE
#error "programs/namebroker/id_argument.h: for code that links namebroker_core"
#endif

#include <cstdint>
#include <string_view>

namespace quarnkit::namebroker {

// 0 with the number's 32-bit pattern in *id (a negative number down to
// INT32_MIN or a positive one up to UINT32_MAX, so a context id above 2^31
// is one), or -1 with errno EINVAL (no digit) or ERANGE (beyond 32 bits).
int parse_id_argument(std::string_view text, std::int32_t* id);

}  // namespace quarnkit::namebroker
