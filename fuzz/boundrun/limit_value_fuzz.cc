// SPDX-License-Identifier: ISC
// The limit-value parser on any bytes: it never crashes, and wherever the
// bytes hold no NUL (so the C library can read them too) its number is the
// one strtol(text, &end, 0) reads, with the scale letter, the terminator rule
// and the refusal of wrapping products applied on top.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "programs/boundrun/limit_value.h"

namespace {

using quarnkit::boundrun::kUnlimited;

struct LimitValue {
  bool valid;
  std::uint64_t value;
};

void check(bool condition) {
  if (!condition) std::abort();
}

LimitValue reference(const std::string& text) {
  if (text.compare(0, 3, "inf") == 0) return {true, kUnlimited};
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text.c_str(), &end, 0);
  if (end == text.c_str()) return {false, 0};
  std::uint64_t factor = 1;
  switch (*end) {
    case 'K': factor = 1024; ++end; break;
    case 'M': factor = 1048576; ++end; break;
    case 'k': factor = 1000; ++end; break;
    case 'm': factor = 1000000; ++end; break;
    default: break;
  }
  if (*end != '\0' && *end != '\n') return {false, 0};
  // The exact product, to see whether it fits the 64-bit pattern.
  __int128 product = static_cast<__int128>(number) * static_cast<__int128>(factor);
  bool fits = number >= 0 ? product <= static_cast<__int128>(UINT64_MAX) : product >= INT64_MIN;
  if (!fits) return {false, 0};
  return {true, static_cast<std::uint64_t>(product)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LimitValue got{false, 0};
  errno = 0;
  got.valid = quarnkit::boundrun::parse_limit_value(bytes, &got.value) == 0;
  check(got.valid || errno == EINVAL || errno == ERANGE);
  if (bytes.find('\0') == std::string_view::npos) {
    LimitValue expected = reference(std::string(bytes));
    check(got.valid == expected.valid);
    check(!got.valid || got.value == expected.value);
  } else if (!bytes.starts_with("inf")) {
    // A NUL before the end is never the end of the data.
    check(!got.valid || bytes.find('\0') > bytes.find('\n'));
  }
  return 0;
}
