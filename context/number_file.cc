// The registry's number format, read the way strtol reads base 10: leading
// white space, a sign, digits. Pure functions over bytes, shared by the
// lookups, the tests and the fuzz target.
#include <cerrno>
#include <cstdint>

#include "context/registry.h"

namespace quarnkit {
namespace {

struct DecimalScan {
  bool has_digits = false;
  std::size_t end = 0;      // first byte after the number (0 without digits)
  bool fits_32 = false;     // within INT32_MIN..UINT32_MAX
  std::int32_t value = 0;   // the number's 32-bit pattern when it fits
};

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

DecimalScan scan_decimal(std::string_view text) {
  constexpr std::uint64_t kLargestMagnitude = UINT32_MAX;  // more cannot fit
  DecimalScan scan;
  std::size_t pos = 0;
  while (pos < text.size() && is_c_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint64_t magnitude = 0;
  bool too_large = false;
  std::size_t digits_start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (!too_large) {
      magnitude = magnitude * 10 + static_cast<unsigned>(text[pos] - '0');
      too_large = magnitude > kLargestMagnitude;
    }
    ++pos;
  }
  if (pos == digits_start) return scan;  // nothing converted: end stays at 0
  scan.has_digits = true;
  scan.end = pos;
  // A context id is 32 bits wide: a negative number down to INT32_MIN or a
  // positive one up to UINT32_MAX has one; anything further would be cut to
  // some unrelated context.
  std::uint64_t limit = negative ? std::uint64_t{1} << 31 : kLargestMagnitude;
  scan.fits_32 = !too_large && magnitude <= limit;
  if (scan.fits_32) {
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    scan.value = static_cast<std::int32_t>(negative ? 0u - bits : bits);
  }
  return scan;
}

bool ends_number(std::string_view text, std::size_t end) {
  return end == text.size() || text[end] == '\n';
}

}  // namespace

NumberFileValue qc_parseNumberFile(std::string_view bytes) {
  if (bytes.size() > QC_NUMBER_FILE_MAX) return {false, 0, EFBIG};
  DecimalScan scan = scan_decimal(bytes);
  // Without digits the number is empty and "ends" where the text begins, so
  // an empty file or a lone line feed reads as 0, and blanks alone do not.
  if (!ends_number(bytes, scan.end)) return {false, 0, EINVAL};
  if (!scan.has_digits) return {true, 0, 0};
  if (!scan.fits_32) return {false, 0, ERANGE};
  return {true, scan.value, 0};
}

SelectorNumber qc_parseSelectorNumber(std::string_view text) {
  DecimalScan scan = scan_decimal(text);
  if (!scan.has_digits || !ends_number(text, scan.end)) return {false, false, 0};
  return {true, scan.fits_32, scan.value};
}

bool qc_isPathSelector(std::string_view text) {
  return text.starts_with("/") || text.starts_with("./") || text.starts_with("../");
}

}  // namespace quarnkit
