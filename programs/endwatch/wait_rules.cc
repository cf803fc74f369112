#include "programs/endwatch/wait_rules.h"

#include <cerrno>
#include <climits>

namespace endwatch {

int atoi_value(std::string_view text) {
  std::size_t i = 0;
  // The white space isspace() knows in the C locale.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, whose range includes INT_MIN.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    if (value < INT_MIN) value = static_cast<long long>(INT_MIN) - 1;  // sticks below the range
  }
  if (!negative) {
    value = -value;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
  }
  return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

const OutcomeRow& outcome_row(Outcome outcome) {
  for (const OutcomeRow& row : kOutcomes) {
    if (row.outcome == outcome) return row;
  }
  return kOutcomes[0];  // unreachable: every outcome has its row
}

WaitTurn judge_wait(int result, int error, bool limited, std::time_t now, std::time_t deadline) {
  if (result != -1) return {WaitTurn::finished, result};
  if (error != EAGAIN && error != EINTR) return {WaitTurn::failed, error};
  if (!limited) return {WaitTurn::wait_again, 0};
  if (now < deadline) return {WaitTurn::rearm, deadline - now};
  return {WaitTurn::limit_reached, 0};
}

}  // namespace endwatch
