// SPDX-License-Identifier: ISC
// scan_number on any bytes against strtol and strtoul on the same text: the
// same value, the same end, the same range error, in every base they read.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the base: 0, or 2 to 36.
  int base = data[0] % 36;
  if (base == 1) base = 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // strtol reads up to the first NUL; the scanner stops there as at any
  // other non-digit, so both see the same number.
  std::string text(bytes);

  quarnkit::ScannedNumber scan = quarnkit::scan_number(bytes, base);
  bool out_of_range = false;
  std::int64_t value = scan.as_long(&out_of_range);

  char* end = nullptr;
  errno = 0;
  long reference = std::strtol(text.c_str(), &end, base);
  bool reference_range = errno == ERANGE;
  auto reference_end = static_cast<std::size_t>(end - text.c_str());
  if (value != reference || scan.end != reference_end || out_of_range != reference_range) std::abort();

  errno = 0;
  unsigned long unsigned_reference = std::strtoul(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    if (!scan.overflowed) std::abort();
  } else {
    std::uint64_t magnitude = scan.negative ? 0 - scan.magnitude : scan.magnitude;
    if (scan.overflowed || magnitude != unsigned_reference) std::abort();
  }
  return 0;
}
