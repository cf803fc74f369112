// SPDX-License-Identifier: ISC
// atoi_clamped: the reading of --timeout and --status-fd style numbers.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "runtime/runtime.h"

namespace {

TEST(AtoiClamped, ReadsLikeAtoiAndHoldsTheRangeOfInt) {
  struct Case {
    std::string text;
    int expected;
  };
  // Out-of-range text clamps to INT_MAX or INT_MIN instead of wrapping. Text without a leading
  // digit, including a bare or spaced sign, reads as 0. Only decimal is read, so "0x10" stops at
  // its 0 and "007" is 7. The embedded NUL ends "3\0009" at 3.
  const Case cases[] = {
      {"5", 5},
      {"  \t\n7", 7},
      {"+3", 3},
      {"-5", -5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"4294967299", INT_MAX},  // wrapped, this would be descriptor 3
      {"-2147483648", INT_MIN},
      {"-99999999999999999999999", INT_MIN},
      {std::string("3\0" "9", 3), 3},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a value is stored even for text with no digits, where the call still
    // returns 0.
    int value = -12345;
    EXPECT_EQ(quarnkit::atoi_clamped(c.text, &value), 0) << "text: " << c.text;
    EXPECT_EQ(value, c.expected) << "text: " << c.text;
  }
}

}  // namespace
