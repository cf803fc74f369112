// SPDX-License-Identifier: ISC
// The limit-file value: its syntax, strtol's reading of numbers, the scale
// letters, the terminator rule, and the refusal of values that would wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "programs/boundrun/limit_value.h"

namespace {

using quarnkit::boundrun::clamp_soft_to_hard;
using quarnkit::boundrun::kUnlimited;
using quarnkit::boundrun::LimitPair;
using quarnkit::boundrun::parse_limit_value;

// One row of the table: the bytes given to parse_limit_value, whether it must accept them (return
// 0) or refuse them (return -1), and the value it must store, which is checked only for rows it
// accepts.
struct ValueCase {
  const char* behaviour;
  std::string_view data;
  bool valid;
  std::uint64_t value;
};

// 2^63. kTwoTo63 - 1 is what the table expects when strtol saturates upward, and kTwoTo63 itself
// is the 64-bit pattern of the most negative result, read as unsigned.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// The wrap rows sit on exact powers of two. 17592186044416 is 2^44, so 2^44 M is 2^64 and is
// refused, while one less gives 2^64 - 1048576, written 0 - 1048576. 2^54 K is likewise 2^64, and
// -2^53 K is -2^63, the lowest scaled value accepted.
constexpr ValueCase kValueCases[] = {
    {"inf alone", "inf", true, kUnlimited},
    {"a word beginning with inf", "infinity\n", true, kUnlimited},
    {"anything after inf", "inf and then 12 more", true, kUnlimited},
    {"too short for inf", "in", false, 0},
    {"INF is not inf", "INF", false, 0},
    {"K is 1024", "10K\n", true, 10240},
    {"k is 1000", "10k", true, 10000},
    {"M is 1048576", "2M", true, 2097152},
    {"m is 1000000", "2m\n", true, 2000000},
    {"hexadecimal", "0x10", true, 16},
    {"upper-case hexadecimal prefix and digits", "0X1F\n", true, 31},
    {"octal", "010", true, 8},
    {"zero", "0\n", true, 0},
    {"minus one is unlimited", "-1", true, kUnlimited},
    {"a plus sign", "+7", true, 7},
    {"leading blanks and newlines", " \t\n 42", true, 42},
    {"text after the newline is ignored", "100\nmore text", true, 100},
    {"a scaled hexadecimal value", "0x2K", true, 2048},
    {"a blank before the newline", "100 \n", false, 0},
    {"a carriage return before the newline", "100\r\n", false, 0},
    {"two letters behind the number", "10KB", false, 0},
    {"two scale letters", "1KK", false, 0},
    {"an unknown scale letter", "10G", false, 0},
    {"letters only", "abc", false, 0},
    {"empty", "", false, 0},
    {"a newline only", "\n", false, 0},
    {"a sign only", "-", false, 0},
    {"0x without a hex digit reads 0 and stops at x", "0x", false, 0},
    {"0x and no hex digit", "0xg\n", false, 0},
    {"8 is no octal digit", "08", false, 0},
    {"a NUL byte is not the end of the data", std::string_view("100\0", 4), false, 0},
    {"the largest signed value", "9223372036854775807", true, kTwoTo63 - 1},
    {"beyond it strtol saturates", "99999999999999999999\n", true, kTwoTo63 - 1},
    {"a long hexadecimal value saturates too", "0x333333333333333333", true, kTwoTo63 - 1},
    {"below the smallest strtol saturates", "-99999999999999999999", true, kTwoTo63},
    {"a negative scaled value is a 64-bit pattern", "-1K", true, 0 - std::uint64_t{1024}},
    {"the largest M value", "17592186044415M", true, 0 - std::uint64_t{1048576}},
    {"an M value that would wrap", "17592186044416M", false, 0},
    {"the largest K value", "18014398509481983K", true, 0 - std::uint64_t{1024}},
    {"a K value that would wrap", "18014398509481984K", false, 0},
    {"the smallest negative K value", "-9007199254740992K", true, kTwoTo63},
    {"a negative K value that would wrap", "-9007199254740993K", false, 0},
    {"a saturated value scaled", "99999999999999999999k", false, 0},
};

// Each row runs under its own trace, so a failure names its behaviour. The value starts at 0 and
// is compared only when the row is valid, since a refusal promises no value.
TEST(LimitValue, Table) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.behaviour);
    std::uint64_t value = 0;
    EXPECT_EQ(parse_limit_value(c.data, &value), c.valid ? 0 : -1);
    if (c.valid) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// In every row the hard limit comes back unchanged. The soft limit drops to the hard one only when
// the hard limit is finite and the soft one is larger, with kUnlimited counting as larger than any
// finite value.
TEST(LimitValue, ClampsTheSoftLimitToAFiniteHardLimit) {
  struct ClampCase {
    const char* behaviour;
    LimitPair given;
    LimitPair expected;
  };
  const ClampCase cases[] = {
      {"unlimited soft under a finite hard", {kUnlimited, 100}, {100, 100}},
      {"soft above hard", {200, 100}, {100, 100}},
      {"soft below hard stays", {50, 100}, {50, 100}},
      {"both unlimited stay", {kUnlimited, kUnlimited}, {kUnlimited, kUnlimited}},
      {"anything under an unlimited hard stays", {100, kUnlimited}, {100, kUnlimited}},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    LimitPair got = clamp_soft_to_hard(c.given);
    EXPECT_EQ(got.soft, c.expected.soft);
    EXPECT_EQ(got.hard, c.expected.hard);
  }
}

}  // namespace
