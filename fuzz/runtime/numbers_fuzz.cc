// SPDX-License-Identifier: ISC
// parse_unsigned on any text never crashes, and every formatter's output in
// base 10 or 16 parses back to the value it was made from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"numbers_fuzz: ", 1, 1};

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip_u64(std::uint64_t value) {
  char buf[80];
  std::size_t n = quarnkit::fmt_u64(buf, value, 10);
  check(n == quarnkit::fmt_u64(nullptr, value, 10));
  check(std::strtoull(std::string(buf, n).c_str(), nullptr, 10) == value);
  n = quarnkit::fmt_x64(buf, value);
  check(n == quarnkit::fmt_x64(nullptr, value));
  std::string hex = "0x" + std::string(buf, n);
  std::uint64_t parsed = 0;
  // parse_unsigned refuses values that read as negative or reach its limit.
  if (value < (1ULL << 63)) {
    check(quarnkit::parse_unsigned(hex.c_str(), &parsed, true) && parsed == value);
    std::string decimal(buf, quarnkit::fmt_u64(buf, value, 10));
    check(quarnkit::parse_unsigned(decimal.c_str(), &parsed, true) && parsed == value);
  }
}

void round_trip_signed(std::int64_t value, unsigned base) {
  char buf[80];
  std::size_t n = quarnkit::fmt_i64(buf, value, base);
  check(n == quarnkit::fmt_i64(nullptr, value, base));
  check(std::strtoll(std::string(buf, n).c_str(), nullptr, static_cast<int>(base)) == value ||
        value == INT64_MIN);
  std::int32_t narrow = static_cast<std::int32_t>(value);
  n = quarnkit::fmt_i32(buf, narrow, base);
  check(n == quarnkit::fmt_i32(nullptr, narrow, base));
  check(std::strtol(std::string(buf, n).c_str(), nullptr, static_cast<int>(base)) == narrow);
  n = quarnkit::fmt_xi32(buf, narrow);
  check(std::strtol(std::string(buf, n).c_str(), nullptr, 16) == narrow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::uint64_t value = 7;
  bool digits_only = size > 0 && (data[0] & 1);
  if (quarnkit::parse_unsigned(text.c_str(), &value, digits_only)) round_trip_u64(value);

  if (size >= 9) {
    std::uint64_t raw;
    std::memcpy(&raw, data, 8);
    round_trip_u64(raw);
    round_trip_signed(static_cast<std::int64_t>(raw), 2 + data[8] % 35);
  }
  return 0;
}
