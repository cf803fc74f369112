#include "programs/boundrun/limit_value.h"

#include <limits>

namespace quarnkit::boundrun {
namespace {

struct ScaleLetter {
  char letter;
  std::uint64_t factor;
};

constexpr ScaleLetter kScaleLetters[] = {
    {'K', 1024},
    {'M', 1048576},
    {'k', 1000},
    {'m', 1000000},
};

// The blanks strtol skips in the C locale.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of `c` as a digit, or 36 for anything that is no digit at all.
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

struct Scanned {
  bool converted;
  std::int64_t value;
  std::size_t end;  // index of the first byte after the number
};

// strtol(text, &end, 0) over bytes: blanks, a sign, "0x"/"0X" only when a hex
// digit follows, a leading 0 for octal; out-of-range values saturate as
// strtol's do.
Scanned scan_long(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';

  unsigned base = 10;
  if (at < text.size() && text[at] == '0') {
    base = 8;
    if (at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        digit_value(text[at + 2]) < 16) {
      base = 16;
      at += 2;
    }
  }

  // The magnitude, stopped at 2^63 + 1 so both saturation bounds can be told.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 63) + 1;
  std::uint64_t magnitude = 0;
  std::size_t digits_start = at;
  for (; at < text.size() && digit_value(text[at]) < base; ++at) {
    unsigned digit = digit_value(text[at]);
    magnitude = magnitude > (kCap - digit) / base ? kCap : magnitude * base + digit;
  }
  if (at == digits_start) return {false, 0, 0};

  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  std::int64_t value;
  if (!negative) {
    value = magnitude > kMaxMagnitude ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(magnitude);
  } else if (magnitude > kMaxMagnitude) {
    value = std::numeric_limits<std::int64_t>::min();
  } else {
    value = -static_cast<std::int64_t>(magnitude);
  }
  return {true, value, at};
}

// value * factor as a 64-bit pattern, or false when the product does not fit:
// a non-negative value must stay within the unsigned range, a negative one
// within the signed range, so no scaled limit ever wraps.
bool scale(std::int64_t value, std::uint64_t factor, std::uint64_t* result) {
  if (value >= 0) {
    std::uint64_t product;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(value), factor, &product)) return false;
    *result = product;
    return true;
  }
  std::int64_t product;
  if (__builtin_mul_overflow(value, static_cast<std::int64_t>(factor), &product)) return false;
  *result = static_cast<std::uint64_t>(product);
  return true;
}

}  // namespace

LimitValue parse_limit_value(std::string_view data) {
  if (data.starts_with("inf")) return {true, kUnlimited};

  Scanned number = scan_long(data);
  if (!number.converted) return {false, 0};
  std::size_t at = number.end;
  std::uint64_t factor = 1;
  if (at < data.size()) {
    for (const ScaleLetter& scale_letter : kScaleLetters) {
      if (data[at] == scale_letter.letter) {
        factor = scale_letter.factor;
        ++at;
        break;
      }
    }
  }
  if (at < data.size() && data[at] != '\n') return {false, 0};

  std::uint64_t value;
  if (!scale(number.value, factor, &value)) return {false, 0};
  return {true, value};
}

LimitPair clamp_soft_to_hard(LimitPair pair) {
  if (pair.hard != kUnlimited && (pair.soft == kUnlimited || pair.soft > pair.hard)) pair.soft = pair.hard;
  return pair;
}

}  // namespace quarnkit::boundrun
