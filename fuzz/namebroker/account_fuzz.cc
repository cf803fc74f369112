// SPDX-License-Identifier: ISC
// Any bytes as a passwd or group file: every line either yields a name and id
// taken from the line itself or is skipped, and the index built from the
// whole text finds each accepted name with the id of its first line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "programs/namebroker/account_db.h"

namespace {

namespace nb = quarnkit::namebroker;

void check(bool condition) {
  if (!condition) std::abort();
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
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::optional<nb::AccountEntry> entry = nb::parse_account_line(line, format);
    if (!entry) continue;
    ++accepted;
    check(!entry->name.empty());
    check(entry->name.find(':') == std::string_view::npos);
    check(entry->name.data() == line.data());
    check(line.size() > entry->name.size() && line[entry->name.size()] == ':');
    std::optional<std::uint32_t> indexed = index.find(entry->name);
    check(indexed.has_value());
    if (seen.insert(entry->name).second) check(*indexed == entry->id);  // the first line wins
  }
  check(index.size() <= accepted);
  return 0;
}
