// SPDX-License-Identifier: ISC
#include <cstring>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits are produced least significant first into a scratch area sized for
// the longest output of the type, then copied in reading order (or only
// counted, for a null `buf`). Callers check the base.
template <typename Unsigned, std::size_t Scratch>
std::size_t format_digits(char* buf, Unsigned value, unsigned base) {
  char scratch[Scratch];
  std::size_t pos = Scratch;
  do {
    scratch[--pos] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  if (buf != nullptr) std::memcpy(buf, scratch + pos, Scratch - pos);
  return Scratch - pos;
}

constexpr bool is_base(unsigned base) { return base >= 2 && base <= 36; }

// Negation in the unsigned type gives the true magnitude even for the most
// negative value.
template <typename Signed, typename Unsigned, typename FormatMagnitude>
std::size_t format_signed(char* buf, Signed value, FormatMagnitude format_magnitude) {
  Unsigned magnitude = static_cast<Unsigned>(value);
  if (value >= 0) return format_magnitude(buf, magnitude);
  magnitude = static_cast<Unsigned>(0) - magnitude;
  if (buf == nullptr) return format_magnitude(nullptr, magnitude) + 1;
  *buf = '-';
  return format_magnitude(buf + 1, magnitude) + 1;
}

}  // namespace

std::size_t fmt_x32(char* buf, std::uint32_t value) { return format_digits<std::uint32_t, 8>(buf, value, 16); }

std::size_t fmt_u64(char* buf, std::uint64_t value, unsigned base) {
  return is_base(base) ? format_digits<std::uint64_t, 64>(buf, value, base) : 0;
}

std::size_t fmt_u32(char* buf, std::uint32_t value, unsigned base) {
  return is_base(base) ? format_digits<std::uint32_t, 32>(buf, value, base) : 0;
}

std::size_t fmt_i64(char* buf, std::int64_t value, unsigned base) {
  if (!is_base(base)) return 0;
  return format_signed<std::int64_t, std::uint64_t>(
      buf, value, [base](char* out, std::uint64_t v) { return fmt_u64(out, v, base); });
}

std::size_t fmt_i32(char* buf, std::int32_t value, unsigned base) {
  if (!is_base(base)) return 0;
  return format_signed<std::int32_t, std::uint32_t>(
      buf, value, [base](char* out, std::uint32_t v) { return fmt_u32(out, v, base); });
}

}  // namespace quarnkit
