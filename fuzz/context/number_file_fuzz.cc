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
  std::int32_t file_value = 0;
  errno = 0;
  bool file_present = quarnkit::qc_parseNumberFile(bytes, &file_value) == 0;
  check(file_present || errno == EFBIG || errno == EINVAL || errno == ERANGE);
  std::int32_t selector_value = 0;
  errno = 0;
  bool selector_in_range = quarnkit::qc_parseSelectorNumber(bytes, &selector_value) == 0;
  check(selector_in_range || errno == EINVAL || errno == ERANGE);
  bool selector_is_number = selector_in_range || errno == ERANGE;
  quarnkit::qc_isPathSelector(bytes);

  // A number file's text ends at its first NUL, as strtol sees it.
  std::string text(bytes.substr(0, bytes.find('\0')));
  Reference ref = with_strtol(text);

  if (text.size() == size) {
    check(selector_is_number == (ref.converted && ref.ends));
    if (selector_is_number) {
      check(selector_in_range == ref.fits);
      if (selector_in_range) check(selector_value == ref.value);
    }
  }

  bool file_expected = size <= quarnkit::QC_NUMBER_FILE_MAX && ref.ends && (!ref.converted || ref.fits);
  check(file_present == file_expected);
  if (file_present) check(file_value == (ref.converted ? ref.value : 0));
  return 0;
}
