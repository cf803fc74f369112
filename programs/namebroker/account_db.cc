// SPDX-License-Identifier: ISC
#include "programs/namebroker/account_db.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>

#include "runtime/runtime.h"

namespace quarnkit::namebroker {
namespace {

struct FormatEntry {
  AccountFormat format;
  std::size_t fields;      // the last one takes the rest of the line
  std::size_t id_field;    // the id that is answered
  std::size_t extra_number_field;  // another field that must be a number, or `fields`
};

constexpr FormatEntry kFormats[] = {
    {AccountFormat::passwd, 7, 2, 3},
    {AccountFormat::group, 4, 2, 4},
};

constexpr std::size_t kMostFields = 7;

const FormatEntry& entry_of(AccountFormat format) {
  for (const FormatEntry& entry : kFormats)
    if (entry.format == format) return entry;
  return kFormats[0];
}

// Digits only, at most ten of them (so leading zeros cannot pad a field
// without end), within 32 bits.
std::optional<std::uint32_t> id_of(std::string_view text) {
  std::uint64_t value = 0;
  if (text.size() > 10 || scan_bounded_unsigned(text, 10, UINT32_MAX, &value) == -1) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<AccountEntry> parse_account_line(std::string_view line, AccountFormat format) {
  const FormatEntry& shape = entry_of(format);
  if (line.empty() || line[0] == '#') return std::nullopt;

  std::string_view fields[kMostFields];
  std::string_view rest = line;
  for (std::size_t i = 0; i + 1 < shape.fields; ++i) {
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  fields[shape.fields - 1] = rest;

  if (fields[0].empty()) return std::nullopt;
  std::optional<std::uint32_t> id = id_of(fields[shape.id_field]);
  if (!id) return std::nullopt;
  if (shape.extra_number_field < shape.fields && !id_of(fields[shape.extra_number_field]))
    return std::nullopt;
  return AccountEntry{fields[0], *id};
}

namespace {

std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

// Calls `visit` with each entry of the text, in file order.
template <typename Visit>
void for_each_entry(std::string_view text, AccountFormat format, Visit visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::optional<AccountEntry> entry = parse_account_line(line, format);
    if (entry) visit(*entry);
  }
}

}  // namespace

// The slot holding `name`, or the empty slot where it would go.
const AccountIndex::Slot* AccountIndex::slot_for(std::string_view name, std::uint64_t hash) const {
  const std::size_t mask = capacity_ - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.name == nullptr) return &slot;
    if (slot.tag == tag && slot.length == name.size() && std::memcmp(slot.name, name.data(), name.size()) == 0)
      return &slot;
  }
}

void AccountIndex::clear() {
  slots_.reset();
  capacity_ = 0;
  count_ = 0;
}

int AccountIndex::build(std::string_view text, AccountFormat format) {
  clear();
  std::size_t entries = 0;
  for_each_entry(text, format, [&](const AccountEntry&) { ++entries; });
  // Twice as many slots as entries keep the table at most half full, so
  // that a search always ends at an empty slot.
  std::size_t capacity = 16;
  while (capacity < 2 * entries) capacity *= 2;
  slots_.reset(new (std::nothrow) Slot[capacity]);
  if (!slots_) {
    errno = ENOMEM;
    return -1;
  }
  capacity_ = capacity;
  for_each_entry(text, format, [&](const AccountEntry& entry) {
    std::uint64_t hash = hash_of(entry.name);
    auto* slot = const_cast<Slot*>(slot_for(entry.name, hash));
    if (slot->name != nullptr) return;  // an existing name is kept: the first wins
    *slot = Slot{entry.name.data(), entry.name.size(), tag_of(hash), entry.id};
    ++count_;
  });
  return 0;
}

std::optional<std::uint32_t> AccountIndex::find(std::string_view name) const {
  if (capacity_ == 0) return std::nullopt;
  const Slot* slot = slot_for(name, hash_of(name));
  if (slot->name == nullptr) return std::nullopt;
  return slot->id;
}

}  // namespace quarnkit::namebroker
