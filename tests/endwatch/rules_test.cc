// SPDX-License-Identifier: ISC
// The rules of endwatch's wait loop.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "programs/endwatch/wait_rules.h"

namespace {

using quarnkit::endwatch::WaitTurn;

// Each row feeds judge_wait one call's result and errno, whether a limit is set, and the current
// time and deadline. The value field carries the result for finished, the errno for failed, and
// the seconds still left for rearm (130 - 100 = 30 in the early interruption row).
TEST(EndwatchWaitTurn, DecidesEachTurnOfTheLoop) {
  struct Case {
    const char* behaviour;
    int result;
    int error;
    bool limited;
    long now;
    long deadline;
    WaitTurn::Kind kind;
    long value;
  };
  // Any result other than -1 finishes, even -2 with EINTR. Otherwise ESRCH or ENOSYS fails
  // whatever the clock says. EINTR or EAGAIN waits again without a limit, rearms while now is
  // below the deadline, and reaches the limit once now equals or passes it.
  const Case cases[] = {
      {"the context ended", 0, 0, true, 100, 130, WaitTurn::finished, 0},
      {"a negative result is a result too", -2, EINTR, false, 0, 0, WaitTurn::finished, -2},
      {"a real error ends the wait", -1, ESRCH, true, 100, 130, WaitTurn::failed, ESRCH},
      {"a real error ends the wait even after the deadline", -1, ENOSYS, true, 200, 130, WaitTurn::failed, ENOSYS},
      {"interrupted without a limit", -1, EINTR, false, 0, 0, WaitTurn::wait_again, 0},
      {"refused for now without a limit", -1, EAGAIN, false, 0, 0, WaitTurn::wait_again, 0},
      {"interrupted early: alarm for the remaining seconds", -1, EINTR, true, 100, 130, WaitTurn::rearm, 30},
      {"refused one second before the deadline", -1, EAGAIN, true, 129, 130, WaitTurn::rearm, 1},
      {"interrupted at the deadline", -1, EINTR, true, 130, 130, WaitTurn::limit_reached, 0},
      {"interrupted after the deadline", -1, EINTR, true, 131, 130, WaitTurn::limit_reached, 0},
      {"refused after the deadline", -1, EAGAIN, true, 131, 130, WaitTurn::limit_reached, 0},
  };
  for (const Case& c : cases) {
    // All rows share one pair of expectations, so the trace is what names the failing row.
    SCOPED_TRACE(c.behaviour);
    WaitTurn turn = quarnkit::endwatch::judge_wait(c.result, c.error, c.limited, c.now, c.deadline);
    EXPECT_EQ(turn.kind, c.kind);
    EXPECT_EQ(turn.value, c.value);
  }
}

}  // namespace
