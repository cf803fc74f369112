// SPDX-License-Identifier: ISC
// One number scanner over bytes, read the way strtol reads a C string in the
// C locale. Every number the suite reads from a file, an option or a field
// goes through it, so they all agree on blanks, signs, bases and overflow.
#include <cerrno>
#include <limits>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

// The value of `c` as a digit, or 36 for anything that is no digit at all.
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

constexpr char byte_at(std::string_view text, std::size_t at) { return at < text.size() ? text[at] : '\0'; }

}  // namespace

std::int64_t ScannedNumber::as_long(bool* out_of_range) const {
  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  bool beyond = overflowed || magnitude > kMaxMagnitude + (negative ? 1 : 0);
  if (out_of_range != nullptr) *out_of_range = beyond;
  if (beyond) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

int scan_number(std::string_view text, int base, ScannedNumber* result) {
  if (base != 0 && (base < 2 || base > 36)) {
    errno = EINVAL;
    return -1;
  }
  ScannedNumber scan;
  std::size_t at = 0;
  while (at < text.size() && is_c_space(text[at])) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) scan.negative = text[at++] == '-';

  // "0x" counts as a prefix only when a hex digit follows; otherwise the 0
  // alone is the number and the "x" is where it stops.
  bool hex_prefix = byte_at(text, at) == '0' && (byte_at(text, at + 1) == 'x' || byte_at(text, at + 1) == 'X') &&
                    digit_value(byte_at(text, at + 2)) < 16;
  if (base == 0) base = hex_prefix ? 16 : byte_at(text, at) == '0' ? 8 : 10;
  if (base == 16 && hex_prefix) at += 2;

  auto radix = static_cast<unsigned>(base);
  std::size_t digits_start = at;
  for (; at < text.size() && digit_value(text[at]) < radix; ++at) {
    unsigned digit = digit_value(text[at]);
    if (scan.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) {
      scan.overflowed = true;
      scan.magnitude = std::numeric_limits<std::uint64_t>::max();
    } else {
      scan.magnitude = scan.magnitude * radix + digit;
    }
  }
  if (at == digits_start) {
    errno = EINVAL;
    return -1;
  }
  scan.end = at;
  *result = scan;
  return 0;
}

int scan_bounded(std::string_view text, int base, std::int64_t min, std::int64_t max, std::int64_t* result) {
  ScannedNumber scan;
  if (scan_number(text, base, &scan) == -1 || scan.end != text.size() || is_c_space(text[0])) {
    errno = EINVAL;
    return -1;
  }
  bool out_of_range = false;
  std::int64_t value = scan.as_long(&out_of_range);
  if (out_of_range || value < min || value > max) {
    errno = ERANGE;
    return -1;
  }
  *result = value;
  return 0;
}

int scan_bounded_unsigned(std::string_view text, int base, std::uint64_t max, std::uint64_t* result) {
  ScannedNumber scan;
  bool starts_with_digit = !text.empty() && !is_c_space(text[0]) && text[0] != '+' && text[0] != '-';
  if (scan_number(text, base, &scan) == -1 || scan.end != text.size() || !starts_with_digit) {
    errno = EINVAL;
    return -1;
  }
  if (scan.overflowed || scan.magnitude > max) {
    errno = ERANGE;
    return -1;
  }
  *result = scan.magnitude;
  return 0;
}

}  // namespace quarnkit
