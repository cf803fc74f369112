// SPDX-License-Identifier: ISC
// endwatch's rules as pure functions: what each turn of the wait loop decides, and the outcome table. main.cc
// does the system calls around them.
#pragma once
#ifndef QUARNKIT_USES_ENDWATCH_CORE
#error "programs/endwatch/wait_rules.h: for code that links endwatch_core"
#endif

#include <cstdint>
#include <ctime>
#include <string_view>

namespace quarnkit::endwatch {

enum class Outcome { finished, error, killed, timeout };

// A row of the outcome table: the status line's word, whether a blank and a
// signed decimal value follow it, and the exit status.
struct OutcomeRow {
  Outcome outcome;
  std::string_view word;
  bool carries_value;
  int exit_status;
};

inline constexpr OutcomeRow kOutcomes[] = {
    {Outcome::finished, "FINISHED", true, 0},
    {Outcome::error, "ERROR", true, 127},
    {Outcome::killed, "KILLED", false, 1},
    {Outcome::timeout, "TIMEOUT", false, 2},
};

const OutcomeRow& outcome_row(Outcome outcome);

// What one turn of the wait loop does after qc_wait_exit returned.
struct WaitTurn {
  enum Kind {
    finished,      // the context ended; `value` is the wait's result
    failed,        // a real error; `value` is the error number
    wait_again,    // interrupted or refused for now, no limit: wait again
    rearm,         // before the deadline: the timer for `value` seconds, wait again
    limit_reached  // at or after the deadline: stop waiting
  };
  Kind kind;
  std::int64_t value;
};

// `result` and `error` are what qc_wait_exit returned and left in errno;
// `limited` tells whether a limit is in force, with `deadline` in whole
// seconds; `now` is the time read after the call.
WaitTurn judge_wait(int result, int error, bool limited, std::time_t now, std::time_t deadline);

}  // namespace quarnkit::endwatch
