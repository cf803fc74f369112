#include <cerrno>
#include <cstdlib>
#include <limits>

#include "runtime/runtime.h"

namespace quarnkit {
namespace {

struct UnitSuffix {
  char letter;
  std::uint64_t multiplier;
};

constexpr UnitSuffix kUnitSuffixes[] = {
    {'k', 1000},
    {'m', 1000000},
    {'K', 1024},
    {'M', 1048576},
};

}  // namespace

bool parse_unsigned(const char* text, std::uint64_t* result, bool digits_only) {
  if (text == nullptr) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno == ERANGE) return false;

  bool converted = end != text;
  std::uint64_t multiplier = 1;
  if (converted && !digits_only) {
    for (const UnitSuffix& suffix : kUnitSuffixes) {
      if (*end == suffix.letter) {
        multiplier = suffix.multiplier;
        ++end;
        break;
      }
    }
  }
  // strtoul accepts a sign and negates modulo 2^64: "-1" must not become huge.
  if (static_cast<std::int64_t>(value) < 0) return false;
  if (value >= std::numeric_limits<std::uint64_t>::max() / multiplier) return false;
  if (*end != '\0' || !converted) return false;
  if (result != nullptr) *result = value * multiplier;
  return true;
}

}  // namespace quarnkit
