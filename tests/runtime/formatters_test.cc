// SPDX-License-Identifier: ISC
// The number formatters: digits, counts, signs, and the bytes they leave alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/runtime.h"

namespace {

using namespace quarnkit;

struct FormatCase {
  const char* what;
  std::size_t (*format)(char*, const void*);
  std::string expected;
};

// Fills the buffer with '#' so an overrun shows, formats once into it and once with a null buffer,
// and keeps only the first n bytes. The null-buffer call returns the count the digits would take.
template <typename T>
std::string run_format(std::size_t (*fn)(char*, T, unsigned), T value, unsigned base,
                       std::size_t* null_count) {
  char buf[80];
  std::memset(buf, '#', sizeof buf);
  std::size_t n = fn(buf, value, base);
  *null_count = fn(nullptr, value, base);
  // The '#' just past the digits must survive, so the formatter writes no terminating NUL.
  EXPECT_EQ(buf[n], '#') << "a formatter must not write past its digits";
  return std::string(buf, n);
}

// Same checks as run_format, for a formatter that takes no base.
template <typename T>
std::string run_hex(std::size_t (*fn)(char*, T), T value, std::size_t* null_count) {
  char buf[80];
  std::memset(buf, '#', sizeof buf);
  std::size_t n = fn(buf, value);
  *null_count = fn(nullptr, value);
  EXPECT_EQ(buf[n], '#') << "a formatter must not write past its digits";
  return std::string(buf, n);
}

TEST(Formatters, DigitsAndCountsAgreeWithOrWithoutABuffer) {
  struct Row {
    std::string got;
    std::size_t null_count;
    std::string expected;
  };
  // Each row's call stores its count in its own slot before the next member reads it. This works
  // because the clauses of a braced initializer run in order.
  std::size_t c[20];
  // Examples: 35 in base 36 is the single digit "z", and -35 is "-z". The int64 minimum prints as
  // "-9223372036854775808", a magnitude one past the int64 maximum.
  Row rows[] = {
      {run_format<std::uint64_t>(fmt_u64, 0, 10, &c[0]), c[0], "0"},
      {run_format<std::uint64_t>(fmt_u64, 35, 36, &c[1]), c[1], "z"},
      {run_format<std::uint64_t>(fmt_u64, std::numeric_limits<std::uint64_t>::max(), 10, &c[2]), c[2],
       "18446744073709551615"},
      {run_format<std::uint64_t>(fmt_u64, 255, 16, &c[3]), c[3], "ff"},
      {run_format<std::uint64_t>(fmt_u64, 5, 2, &c[4]), c[4], "101"},
      {run_format<std::int64_t>(fmt_i64, -5, 10, &c[5]), c[5], "-5"},
      {run_format<std::int64_t>(fmt_i64, std::numeric_limits<std::int64_t>::min(), 10, &c[6]), c[6],
       "-9223372036854775808"},
      {run_format<std::int64_t>(fmt_i64, 0, 10, &c[7]), c[7], "0"},
      {run_format<std::uint32_t>(fmt_u32, 255, 16, &c[8]), c[8], "ff"},
      {run_format<std::uint32_t>(fmt_u32, 255, 2, &c[9]), c[9], "11111111"},
      {run_format<std::uint32_t>(fmt_u32, 4294967295u, 10, &c[10]), c[10], "4294967295"},
      {run_format<std::int32_t>(fmt_i32, std::numeric_limits<std::int32_t>::min(), 10, &c[11]), c[11],
       "-2147483648"},
      {run_format<std::int32_t>(fmt_i32, -35, 36, &c[12]), c[12], "-z"},
      {run_hex<std::uint32_t>(fmt_x32, 0xffffffffu, &c[16]), c[16], "ffffffff"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got, row.expected);
    EXPECT_EQ(row.null_count, row.expected.size()) << "null-buffer count for " << row.expected;
  }
}

TEST(Formatters, RefuseBasesOutsideTwoToThirtySix) {
  char buf[80] = {};
  // Bases 1 and 37 fall outside 2 to 36 and give a count of 0.
  EXPECT_EQ(fmt_u64(buf, 10, 1), 0u);
  EXPECT_EQ(fmt_u64(buf, 10, 37), 0u);
  EXPECT_EQ(fmt_i32(buf, -10, 0), 0u);
  // The refused calls left the zeroed buffer untouched.
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
