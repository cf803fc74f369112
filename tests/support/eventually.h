// SPDX-License-Identifier: ISC
// Waiting for what another process does where it leaves nothing to wait on
// (no pipe, no file event): the condition is asked again and again.
#pragma once

#include <functional>

namespace quarnkit::testing {

// Asks `condition` every 10 ms until it holds: true then, false when it
// still does not after a minute, a time only a fault reaches.
bool eventually(const std::function<bool()>& condition);

}  // namespace quarnkit::testing
