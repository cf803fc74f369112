// SPDX-License-Identifier: ISC
// The registry's number format, read the way strtol reads base 10: leading
// white space, a sign, digits. Pure functions over bytes, shared by the
// lookups, the tests and the fuzz target.
#include <cerrno>
#include <cstdint>

#include "context/registry.h"
#include "runtime/runtime.h"

namespace quarnkit {
namespace {

// A context id is 32 bits wide: a negative number down to INT32_MIN or a
// positive one up to UINT32_MAX has one; anything further would be cut to
// some unrelated context.
bool fits_context_id(const ScannedNumber& number) {
  std::uint64_t limit = number.negative ? std::uint64_t{1} << 31 : UINT32_MAX;
  return !number.overflowed && number.magnitude <= limit;
}

// The number's 32-bit pattern, for one that fits.
std::int32_t context_id_bits(const ScannedNumber& number) {
  auto bits = static_cast<std::uint32_t>(number.magnitude);
  return static_cast<std::int32_t>(number.negative ? 0u - bits : bits);
}

bool ends_number(std::string_view text, std::size_t end) {
  return end == text.size() || text[end] == '\n';
}

int refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

int qc_parseNumberFile(std::string_view bytes, std::int32_t* value) {
  if (bytes.size() > QC_NUMBER_FILE_MAX) return refuse(EFBIG);
  bytes = bytes.substr(0, bytes.find('\0'));
  // Without digits the scan stays empty and "ends" where the text begins, so
  // an empty file or a lone line feed reads as 0, and blanks alone do not.
  ScannedNumber scan;
  scan_number(bytes, 10, &scan);
  if (!ends_number(bytes, scan.end)) return refuse(EINVAL);
  if (!fits_context_id(scan)) return refuse(ERANGE);
  *value = context_id_bits(scan);
  return 0;
}

int qc_parseSelectorNumber(std::string_view text, std::int32_t* value) {
  ScannedNumber scan;
  if (scan_number(text, 10, &scan) == -1 || !ends_number(text, scan.end)) return refuse(EINVAL);
  if (!fits_context_id(scan)) return refuse(ERANGE);
  *value = context_id_bits(scan);
  return 0;
}

bool qc_isPathSelector(std::string_view text) {
  return text.starts_with("/") || text.starts_with("./") || text.starts_with("../");
}

}  // namespace quarnkit
