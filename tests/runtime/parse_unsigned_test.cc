// SPDX-License-Identifier: ISC
// parse_unsigned: what it accepts, what it refuses, and that a refusal
// leaves the caller's value alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "runtime/runtime.h"

namespace {

using quarnkit::parse_unsigned;

struct ParseCase {
  const char* text;
  bool digits_only;
  bool accepted;
  std::uint64_t value;
};

// Sentinel showing a refused parse never stores into the caller's value.
constexpr std::uint64_t kUntouched = 0xabcdefULL;

// Lower-case k and m multiply by 1000 and 1000000, upper-case K and M by 1024 and 1048576; for
// example 2M is 2 × 1048576 = 2097152. digits_only refuses any suffix but still reads "010" as
// octal 8. A bare number above 9223372036854775807 is refused, but the suffixed
// "18446744073709550k" is accepted. A leading "-" is accepted only for "-0". Leading blanks are
// allowed, trailing ones are not.
const ParseCase kCases[] = {
    {"10k", false, true, 10000},
    {"2M", false, true, 2097152},
    {"3K", false, true, 3072},
    {"7m", false, true, 7000000},
    {"0x10", false, true, 16},
    {"0X1f", false, true, 31},
    {"010", true, true, 8},
    {"755", true, true, 755},
    {"-0", false, true, 0},
    {"  42", false, true, 42},
    {"\t+42", false, true, 42},
    {"0", true, true, 0},
    {"9223372036854775807", false, true, 9223372036854775807ULL},
    {"18446744073709550k", false, true, 18446744073709550000ULL},
    // refused
    {"1k", true, false, 0},
    {"", false, false, 0},
    {"k", false, false, 0},
    {"1kb", false, false, 0},
    {"-1", false, false, 0},
    {"-18446744073709551615", false, false, 0},  // strtoul would make it 1
    {"18446744073709551615", false, false, 0},
    {"18446744073709551616", false, false, 0},
    {"9223372036854775808", false, false, 0},
    {"18446744073709551k", false, false, 0},
    {"42 ", false, false, 0},
    {"0x", false, false, 0},
    {"08", false, false, 0},
    {"1g", false, false, 0},
    {" ", false, false, 0},
};

TEST(ParseUnsigned, AcceptsNumbersWithOneSuffixAndRefusesTheRest) {
  for (const ParseCase& c : kCases) {
    // Reset for every case so a store from the previous case can't hide a missing one.
    std::uint64_t value = kUntouched;
    EXPECT_EQ(parse_unsigned(c.text, &value, c.digits_only), c.accepted ? 0 : -1)
        << '"' << c.text << "\" digits_only=" << c.digits_only;
    EXPECT_EQ(value, c.accepted ? c.value : kUntouched) << '"' << c.text << '"';
    // A null result place only answers the question.
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.digits_only), c.accepted ? 0 : -1);
  }
}

TEST(ParseUnsigned, TellsANonNumberFromANumberOutOfRange) {
  struct ErrorCase {
    const char* text;
    bool digits_only;
    int error;
  };
  // A minus sign on a nonzero value counts as not a number (EINVAL), not as out of range.
  const ErrorCase cases[] = {
      {"", false, EINVAL},
      {"1kb", false, EINVAL},
      {"1k", true, EINVAL},
      {"-1", false, EINVAL},
      {"9223372036854775808", false, ERANGE},
      {"18446744073709551616", false, ERANGE},
      {"18446744073709551k", false, ERANGE},
  };
  for (const ErrorCase& c : cases) {
    // errno is cleared so the check sees only what this call set.
    errno = 0;
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.digits_only), -1) << c.text;
    EXPECT_EQ(errno, c.error) << c.text;
  }
}

}  // namespace
