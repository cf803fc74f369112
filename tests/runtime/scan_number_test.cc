// SPDX-License-Identifier: ISC
// scan_number and its bounded forms; the fuzz target compares the scanner
// with strtol and strtoul on any bytes, these cases pin the edges by name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime/runtime.h"

namespace {

// Signed clamping bounds used by the out-of-range cases.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ScanNumber, ReadsAsStrtolDoes) {
  struct Case {
    std::string text;
    int base;
    std::int64_t value;
    std::size_t end;
    bool out_of_range;
  };
  // end counts the characters taken. For example, six whitespace characters plus "-17" make 9 for
  // " \t\n\v\f\r-17x". zz in base 36 is 35 × 36 + 35 = 1295. "0x" and "08" in base 0 take only the
  // 0. Overlong text still takes all its digits, clamps and flags out_of_range.
  // "-0x8000000000000000" reaches kMin exactly without the flag.
  const Case cases[] = {
      {"42", 10, 42, 2, false},
      {" \t\n\v\f\r-17x", 10, -17, 9, false},
      {"+0", 0, 0, 2, false},
      {"0x1fZ", 0, 31, 4, false},
      {"0X1F", 16, 31, 4, false},
      {"1f", 16, 31, 2, false},
      {"0x", 0, 0, 1, false},     // no hex digit: the 0 alone
      {"0xg", 16, 0, 1, false},
      {"017", 0, 15, 3, false},
      {"08", 0, 0, 1, false},
      {"08", 10, 8, 2, false},
      {"zz", 36, 1295, 2, false},
      {"", 10, 0, 0, false},
      {"-", 10, 0, 0, false},
      {" +", 0, 0, 0, false},
      {"- 5", 10, 0, 0, false},
      {"x", 0, 0, 0, false},
      {std::string("7\0" "1", 3), 10, 7, 1, false},
      {"9223372036854775807", 10, kMax, 19, false},
      {"9223372036854775808", 10, kMax, 19, true},
      {"-9223372036854775808", 10, kMin, 20, false},
      {"-9223372036854775809", 10, kMin, 20, true},
      {"99999999999999999999999", 10, kMax, 23, true},
      {"-0x8000000000000000", 0, kMin, 19, false},
      {"5", 1, 0, 0, false},   // bases strtol refuses read nothing
      {"5", 37, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Without a digit the scan fails and leaves the default record: strtol's
    // 0 with nothing taken.
    quarnkit::ScannedNumber scan;
    // Cleared so the EINVAL check below reflects this call alone.
    errno = 0;
    int status = quarnkit::scan_number(c.text, c.base, &scan);
    // The scan fails exactly when no character was taken.
    EXPECT_EQ(status, c.end == 0 ? -1 : 0) << '"' << c.text << "\" base " << c.base;
    if (status == -1) {
      EXPECT_EQ(errno, EINVAL) << '"' << c.text << "\" base " << c.base;
    }
    bool out_of_range = false;
    // as_long clamps the magnitude and sign to the int64 range and reports whether it had to.
    EXPECT_EQ(scan.as_long(&out_of_range), c.value) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(scan.end, c.end) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(out_of_range, c.out_of_range) << '"' << c.text << "\" base " << c.base;
  }
  quarnkit::ScannedNumber huge;
  EXPECT_EQ(quarnkit::scan_number("18446744073709551615", 10, &huge), 0);
  // The magnitude holds the full unsigned range, up to UINT64_MAX, without overflowing.
  EXPECT_EQ(huge.magnitude, UINT64_MAX);
  EXPECT_FALSE(huge.overflowed);
  // Too many digits are still a number: the reader decides what it means.
  EXPECT_EQ(quarnkit::scan_number("18446744073709551616", 10, &huge), 0);
  EXPECT_TRUE(huge.overflowed);
}

TEST(ScanBounded, TakesTheWholeTextWithinTheRange) {
  struct Case {
    std::string text;
    std::int64_t min, max;
    int error;  // 0: accepted
    std::int64_t value;
  };
  // The whole text must be read, so a leading blank, trailing text or an embedded NUL counted in
  // the string's length gives EINVAL. The range is inclusive: 10 with max 10 is accepted. errno
  // stays 0 on acceptance, and the value stays 77 on refusal.
  const Case cases[] = {
      {"5", 0, 10, 0, 5},
      {"-3", -5, 5, 0, -3},
      {"+3", -5, 5, 0, 3},
      {"0x10", 0, 100, 0, 16},
      {"10", 0, 10, 0, 10},
      {"11", 0, 10, ERANGE, 0},
      {"-1", 0, 10, ERANGE, 0},
      {"99999999999999999999", kMin, kMax, ERANGE, 0},
      {"", 0, 10, EINVAL, 0},
      {" 5", 0, 10, EINVAL, 0},
      {"5 ", 0, 10, EINVAL, 0},
      {"5x", 0, 10, EINVAL, 0},
      {"0x", 0, 10, EINVAL, 0},
      {std::string("5\0", 2), 0, 10, EINVAL, 0},
  };
  for (const Case& c : cases) {
    std::int64_t value = 77;
    errno = 0;
    // Base 0 lets "0x10" read as hex 16.
    int result = quarnkit::scan_bounded(c.text, 0, c.min, c.max, &value);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1) << '"' << c.text << '"';
    EXPECT_EQ(errno, c.error) << '"' << c.text << '"';
    EXPECT_EQ(value, c.error == 0 ? c.value : 77) << '"' << c.text << '"';
  }
}

TEST(ScanBounded, TheUnsignedFormRefusesASign) {
  struct Case {
    std::string text;
    std::uint64_t max;
    int error;
    std::uint64_t value;
  };
  // Any sign, even "-0" or "+1", is refused with EINVAL, as is a leading blank. max is inclusive,
  // so 0xffffffff passes and 0x100000000 gives ERANGE.
  const Case cases[] = {
      {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
      {"0xffffffff", 0xffffffffULL, 0, 0xffffffffULL},
      {"0x100000000", 0xffffffffULL, ERANGE, 0},
      {"18446744073709551616", UINT64_MAX, ERANGE, 0},
      {"+1", 10, EINVAL, 0},
      {"-0", 10, EINVAL, 0},
      {" 1", 10, EINVAL, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t value = 77;
    errno = 0;
    int result = quarnkit::scan_bounded_unsigned(c.text, 0, c.max, &value);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1) << '"' << c.text << '"';
    EXPECT_EQ(errno, c.error) << '"' << c.text << '"';
    EXPECT_EQ(value, c.error == 0 ? c.value : 77) << '"' << c.text << '"';
  }
}

}  // namespace
