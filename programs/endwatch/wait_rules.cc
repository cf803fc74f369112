// SPDX-License-Identifier: ISC
#include "programs/endwatch/wait_rules.h"

#include <cerrno>
#include <climits>

namespace quarnkit::endwatch {

// Finds the row by a linear search of kOutcomes, matching its outcome field.
const OutcomeRow& outcome_row(Outcome outcome) {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.outcome == outcome) return row;
  }
  return kOutcomes[0];  // unreachable: every outcome has its row
}

WaitTurn judge_wait(int result, int error, bool limited, std::time_t now, std::time_t deadline) {
  // Any result other than -1 is taken as the end, whatever errno holds.
  if (result != -1) return {WaitTurn::finished, result};
  // Only EAGAIN and EINTR count as a reason to wait again.
  if (error != EAGAIN && error != EINTR) return {WaitTurn::failed, error};
  if (!limited) return {WaitTurn::wait_again, 0};
  // Deadline 100 and now 97 rearm the timer for 3 seconds; at now 100 the limit is reached.
  if (now < deadline) return {WaitTurn::rearm, deadline - now};
  return {WaitTurn::limit_reached, 0};
}

}  // namespace quarnkit::endwatch
