// SPDX-License-Identifier: ISC
// The option reader against the C library's getopt_long in "+" mode (which
// never reorders argv either): the same short options, the same long-option
// table, the same argument vector. Call by call both must return the same
// code with the same argument (the very same pointer into argv) and stand
// at the same element, and both must stop at the same first operand. Both
// keep reading after a complaint, as a tolerant caller might; the reader
// must also never loop or run past argv.
//
// No input is excluded: for every argument vector the two are meant to
// agree. The complaints' texts are not compared (getopt_long's are
// silenced); the runtime's own tests pin those.
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/cmdline.h"

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr char kShortOptions[] = "+vn:o::";

// Prefixes are shared on purpose ("t", "c", "co"), so abbreviations and
// their ambiguity are exercised.
constexpr LongOption kOptions[] = {
    {"timeout", ArgumentRule::required, 't'}, {"terminate", ArgumentRule::none, 'T'},
    {"status-fd", ArgumentRule::required, 's'}, {"help", ArgumentRule::none, 'h'},
    {"cap", ArgumentRule::required, 'c'},     {"ctx", ArgumentRule::required, 'x'},
    {"color", ArgumentRule::optional, 'o'},
};

constexpr int has_arg_of(ArgumentRule rule) {
  switch (rule) {
    case ArgumentRule::none:
      return no_argument;
    case ArgumentRule::required:
      return required_argument;
    case ArgumentRule::optional:
      return optional_argument;
  }
  return no_argument;
}

// The same table in getopt_long's form, ended by its zero row.
struct CTable {
  std::string names[std::size(kOptions)];
  option rows[std::size(kOptions) + 1] = {};

  CTable() {
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
      names[i] = std::string(kOptions[i].name);
      rows[i] = option{names[i].c_str(), has_arg_of(kOptions[i].argument), nullptr, kOptions[i].code};
    }
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CTable table;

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
  optind = 0;  // getopt_long starts afresh: no state from the last input
  opterr = 0;
  for (int steps = 0;; ++steps) {
    check(steps <= 2 * argc + static_cast<int>(size) + 2);  // no progress
    int code = quarnkit::next_option(scan, kShortOptions, kOptions);
    int reference = getopt_long(argc, argv.data(), kShortOptions, table.rows, nullptr);
    check(code == reference);
    check(scan.index == optind);
    check(scan.index <= argc);
    if (code == quarnkit::kOptionsDone) break;
    if (code != quarnkit::kOptionError) check(scan.argument == optarg);
  }
  return 0;
}
