// SPDX-License-Identifier: ISC
// The registry's number parsers on any bytes: they never crash, and on text
// without NUL bytes they agree with strtol, which defines the format.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "context/registry.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"number_file_fuzz: ", 1, 1};

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Reference {
  bool converted;
  bool ends;  // the end of the text or a line feed follows the number
  bool fits;
  std::int32_t value;
};

Reference with_strtol(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  Reference ref{};
  ref.converted = end != text.c_str();
  ref.ends = *end == '\0' || *end == '\n';
  ref.fits = errno != ERANGE && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX);
  ref.value = static_cast<std::int32_t>(value);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  quarnkit::NumberFileValue file = quarnkit::qc_parseNumberFile(bytes);
  quarnkit::SelectorNumber selector = quarnkit::qc_parseSelectorNumber(bytes);
  quarnkit::qc_isPathSelector(bytes);
  check(file.present || file.error != 0);

  if (bytes.find('\0') != std::string_view::npos) return 0;
  std::string text(bytes);
  Reference ref = with_strtol(text);

  check(selector.is_number == (ref.converted && ref.ends));
  if (selector.is_number) {
    check(selector.in_range == ref.fits);
    if (selector.in_range) check(selector.value == ref.value);
  }

  bool file_expected = size <= quarnkit::QC_NUMBER_FILE_MAX && ref.ends && (!ref.converted || ref.fits);
  check(file.present == file_expected);
  if (file.present) check(file.value == (ref.converted ? ref.value : 0));
  return 0;
}
