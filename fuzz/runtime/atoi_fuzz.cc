// SPDX-License-Identifier: ISC
// atoi_clamped on any bytes: it never crashes, and on text without NUL
// bytes it agrees with strtoll held to the range of int.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int value = quarnkit::atoi_clamped(bytes);
  if (bytes.find('\0') != std::string_view::npos) return 0;
  std::string text(bytes);
  long long reference = std::strtoll(text.c_str(), nullptr, 10);
  if (reference > INT_MAX) reference = INT_MAX;
  if (reference < INT_MIN) reference = INT_MIN;
  if (value != reference) std::abort();
  return 0;
}
