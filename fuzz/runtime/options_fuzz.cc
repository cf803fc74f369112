// SPDX-License-Identifier: ISC
// The option reader over any argument vector: never reads past an element,
// never loops, and always ends at an operand, the end, or a complaint.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/cmdline.h"

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr LongOption kOptions[] = {
    {"timeout", ArgumentRule::required, 't'}, {"terminate", ArgumentRule::none, 'T'},
    {"status-fd", ArgumentRule::required, 's'}, {"help", ArgumentRule::none, 'h'},
    {"cap", ArgumentRule::required, 'c'},     {"ctx", ArgumentRule::required, 'x'},
    {"color", ArgumentRule::optional, 'o'},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are the input split at NUL bytes; argv[0] is the first piece.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  for (std::string& piece : pieces) argv.push_back(piece.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(pieces.size());

  quarnkit::OptionScan scan(argc, argv.data());
  for (int steps = 0;; ++steps) {
    if (steps > 2 * argc + static_cast<int>(size) + 2) std::abort();  // no progress
    int code = quarnkit::next_option(scan, "vn:o::", kOptions);
    if (code == quarnkit::kOptionsDone) break;
    if (scan.index > argc) std::abort();
    if (code == quarnkit::kOptionError) continue;  // keep reading, as a tolerant caller might
  }
  if (scan.index > argc) std::abort();
  return 0;
}
