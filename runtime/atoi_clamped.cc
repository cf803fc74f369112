#include <climits>

#include "runtime/runtime.h"

namespace quarnkit {

int atoi_clamped(std::string_view text) {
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

}  // namespace quarnkit
