// SPDX-License-Identifier: ISC
// Every number reader of the runtime on the same bytes, each against the C
// library reading that defines it: scan_number against strtol and strtoul,
// scan_bounded and scan_bounded_unsigned against strtoll and strtoull held
// to the whole text and the range, parse_unsigned against strtoull with a
// scale letter, atoi_clamped against strtoll held to int. Each reader keeps
// the one result form (0, or -1 with errno and the result left alone), and
// every formatter's digits read back to the value they were made from.
//
// The first byte picks the base (its value modulo 36; 1 stands for 0) and,
// above that, the bounds and whether scale letters count; the rest is the
// text. The C library reads up to the first NUL, so the readers of a whole
// text are compared only on text without one.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"numbers_fuzz: ", 1, 1};

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint64_t kUntouched = 0x5eed5eed5eedULL;

struct Bounds {
  std::int64_t min, max;
};

constexpr Bounds kBounds[] = {
    {INT64_MIN, INT64_MAX},
    {INT32_MIN, INT32_MAX},
    {0, 4095},
    {-1, 0},
};

// A reader's failure: -1 with one of the errors of the form, the result
// left alone.
void check_refusal(int status, int error, std::uint64_t result) {
  check(status == -1 && (error == EINVAL || error == ERANGE) && result == kUntouched);
}

// The first byte that is no C-locale blank.
std::size_t first_non_blank(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && quarnkit::is_c_space(text[at])) ++at;
  return at;
}

void compare_scan(std::string_view bytes, const std::string& text, int base) {
  quarnkit::ScannedNumber scan;
  errno = 0;
  int status = quarnkit::scan_number(bytes, base, &scan);
  check(status == (scan.end == 0 ? -1 : 0));
  if (status == -1) check(errno == EINVAL);
  bool out_of_range = false;
  std::int64_t value = scan.as_long(&out_of_range);

  // strtol stops at the first NUL, the scanner at it as at any non-digit.
  char* end = nullptr;
  errno = 0;
  long reference = std::strtol(text.c_str(), &end, base);
  bool reference_range = errno == ERANGE;
  auto reference_end = static_cast<std::size_t>(end - text.c_str());
  check(value == reference && scan.end == reference_end && out_of_range == reference_range);

  errno = 0;
  unsigned long unsigned_reference = std::strtoul(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    check(scan.overflowed);
  } else {
    std::uint64_t magnitude = scan.negative ? 0 - scan.magnitude : scan.magnitude;
    check(!scan.overflowed && magnitude == unsigned_reference);
  }
}

void compare_bounded(const std::string& text, int base, Bounds bounds) {
  std::int64_t value = static_cast<std::int64_t>(kUntouched);
  errno = 0;
  int status = quarnkit::scan_bounded(text, base, bounds.min, bounds.max, &value);
  int error = errno;

  char* end = nullptr;
  errno = 0;
  long long reference = std::strtoll(text.c_str(), &end, base);
  bool range_error = errno == ERANGE;
  bool whole = end != text.c_str() && *end == '\0' && first_non_blank(text) == 0;
  if (!whole) {
    check(status == -1 && error == EINVAL);
  } else if (range_error || reference < bounds.min || reference > bounds.max) {
    check(status == -1 && error == ERANGE);
  } else {
    check(status == 0 && value == reference);
  }
  if (status == -1) check(value == static_cast<std::int64_t>(kUntouched));
}

// The unsigned reader's limit: the bounds' upper end, or all 64 bits for the
// widest bounds.
void compare_bounded_unsigned(const std::string& text, int base, Bounds bounds) {
  std::uint64_t max = bounds.min == INT64_MIN ? UINT64_MAX : static_cast<std::uint64_t>(bounds.max);
  std::uint64_t value = kUntouched;
  errno = 0;
  int status = quarnkit::scan_bounded_unsigned(text, base, max, &value);
  int error = errno;

  char* end = nullptr;
  errno = 0;
  unsigned long long reference = std::strtoull(text.c_str(), &end, base);
  bool range_error = errno == ERANGE;
  // strtoull takes a sign (and negates modulo 2^64); this reader refuses one.
  bool whole = end != text.c_str() && *end == '\0' && !text.empty() && first_non_blank(text) == 0 &&
               text[0] != '+' && text[0] != '-';
  if (!whole) {
    check(status == -1 && error == EINVAL);
  } else if (range_error || reference > max) {
    check(status == -1 && error == ERANGE);
  } else {
    check(status == 0 && value == reference);
  }
  if (status == -1) check(value == kUntouched);
}

void compare_parse_unsigned(const std::string& text, bool digits_only) {
  std::uint64_t value = kUntouched;
  errno = 0;
  int status = quarnkit::parse_unsigned(text, &value, digits_only);
  int error = errno;
  check(quarnkit::parse_unsigned(text, nullptr, digits_only) == status);

  char* end = nullptr;
  errno = 0;
  unsigned long long reference = std::strtoull(text.c_str(), &end, 0);
  bool range_error = errno == ERANGE;
  bool converted = end != text.c_str();
  std::uint64_t factor = (digits_only || *end == '\0') ? 0 : quarnkit::scale_factor(*end);
  if (factor != 0) {
    ++end;
  } else {
    factor = 1;
  }
  bool negative = first_non_blank(text) < text.size() && text[first_non_blank(text)] == '-';
  // strtoull negates a signed number modulo 2^64; only "-0" stays itself.
  bool accepted = converted && !range_error && *end == '\0' && (!negative || reference == 0) &&
                  reference <= static_cast<std::uint64_t>(INT64_MAX) && reference < UINT64_MAX / factor;
  if (!accepted) {
    check_refusal(status, error, value);
  } else {
    check(status == 0 && value == reference * factor);
  }
}

void compare_atoi(std::string_view bytes, const std::string& text) {
  int value = -1;
  check(quarnkit::atoi_clamped(bytes, &value) == 0);
  long long reference = std::strtoll(text.c_str(), nullptr, 10);
  if (reference > INT_MAX) reference = INT_MAX;
  if (reference < INT_MIN) reference = INT_MIN;
  check(value == reference);
}

void round_trip_u64(std::uint64_t value) {
  char buf[80];
  std::size_t n = quarnkit::fmt_u64(buf, value, 10);
  check(n == quarnkit::fmt_u64(nullptr, value, 10));
  std::string decimal(buf, n);
  check(std::strtoull(decimal.c_str(), nullptr, 10) == value);
  n = quarnkit::fmt_u64(buf, value, 16);
  std::string hex = "0x" + std::string(buf, n);
  // parse_unsigned refuses values past INT64_MAX.
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
    std::uint64_t parsed = 0;
    check(quarnkit::parse_unsigned(hex, &parsed, true) == 0 && parsed == value);
    check(quarnkit::parse_unsigned(decimal, &parsed, true) == 0 && parsed == value);
  }
  std::uint64_t whole = 0;
  check(quarnkit::scan_bounded_unsigned(decimal, 10, UINT64_MAX, &whole) == 0 && whole == value);
}

void round_trip_signed(std::int64_t value, unsigned base) {
  char buf[80];
  std::size_t n = quarnkit::fmt_i64(buf, value, base);
  check(n == quarnkit::fmt_i64(nullptr, value, base));
  std::int64_t parsed = 0;
  check(quarnkit::scan_bounded(std::string_view(buf, n), static_cast<int>(base), INT64_MIN, INT64_MAX, &parsed) ==
            0 &&
        parsed == value);
  auto narrow = static_cast<std::int32_t>(value);
  n = quarnkit::fmt_i32(buf, narrow, base);
  check(n == quarnkit::fmt_i32(nullptr, narrow, base));
  check(std::strtol(std::string(buf, n).c_str(), nullptr, static_cast<int>(base)) == narrow);
  auto word = static_cast<std::uint32_t>(value);
  n = quarnkit::fmt_u32(buf, word, base);
  check(std::strtoul(std::string(buf, n).c_str(), nullptr, static_cast<int>(base)) == word);
  n = quarnkit::fmt_x32(buf, word);
  check(std::strtoul(std::string(buf, n).c_str(), nullptr, 16) == word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int base = data[0] % 36;
  if (base == 1) base = 0;
  unsigned choice = data[0] / 36;
  bool digits_only = (choice & 1) != 0;
  Bounds bounds = kBounds[(choice >> 1) % std::size(kBounds)];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text(bytes);

  compare_scan(bytes, text, base);
  compare_atoi(bytes, text);
  if (bytes.find('\0') == std::string_view::npos) {
    compare_bounded(text, base, bounds);
    compare_bounded_unsigned(text, base, bounds);
    compare_parse_unsigned(text, digits_only);
  } else {
    // Past a NUL the readers of a whole text see more than the C library
    // does; they must still refuse it, as the NUL ends no number of theirs.
    std::int64_t value = 0;
    std::uint64_t unsigned_value = kUntouched;
    check(quarnkit::scan_bounded(bytes, base, INT64_MIN, INT64_MAX, &value) == -1);
    check(quarnkit::parse_unsigned(bytes, &unsigned_value, digits_only) == -1);
    check(unsigned_value == kUntouched);
  }

  if (size >= 9) {
    std::uint64_t raw;
    std::memcpy(&raw, data + 1, 8);
    round_trip_u64(raw);
    round_trip_signed(static_cast<std::int64_t>(raw), 2 + data[0] % 35);
  }
  return 0;
}
