// SPDX-License-Identifier: ISC
// Any bytes as a passwd or group file: every line either yields a name and id
// or is skipped, the index built from the whole text finds each accepted
// name with the id of its first line, and, where the machine gives a private
// mount namespace (as root), every name the text could be read as gets the
// answer the C library's getpwnam or getgrnam gives over the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "programs/namebroker/account_db.h"
#include "tests/namebroker/libc_accounts.h"

namespace {

namespace nb = quarnkit::namebroker;

void check(bool condition) {
  if (!condition) std::abort();
}

// The C library's lookups, started at the first input; null where they
// cannot be had.
nb::testing::LibcAccounts* libc_accounts() {
  static nb::testing::LibcAccounts accounts;
  static const bool started = accounts.start() == 0;
  return started ? &accounts : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  nb::AccountFormat format = data[0] & 1 ? nb::AccountFormat::group : nb::AccountFormat::passwd;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  nb::AccountIndex index;
  index.build(text, format);

  std::size_t accepted = 0;
  std::set<std::string_view> seen;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    nb::LineEnd ending = end == std::string_view::npos ? nb::LineEnd::end_of_file : nb::LineEnd::line_feed;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::optional<nb::AccountEntry> entry = nb::parse_account_line(line, format, ending);
    if (!entry) continue;
    ++accepted;
    check(entry->name.find(':') == std::string_view::npos);
    check(entry->name.data() >= line.data() && entry->name.data() + entry->name.size() < line.data() + line.size());
    check(entry->name.data()[entry->name.size()] == ':');
    std::optional<std::uint32_t> indexed = index.find(entry->name);
    check(indexed.has_value());
    if (seen.insert(entry->name).second) check(*indexed == entry->id);  // the first line wins
  }
  check(index.size() <= accepted);

  if (nb::testing::LibcAccounts* libc = libc_accounts()) {
    std::vector<std::string> names = nb::testing::candidate_names(text);
    std::vector<std::optional<std::uint32_t>> expected = libc->lookup(format, text, names);
    for (std::size_t i = 0; i < names.size(); ++i) check(index.find(names[i]) == expected[i]);
  }
  return 0;
}
