// SPDX-License-Identifier: ISC
// The user and group files of a guest: one entry per line, fields separated
// by colons. The passwd format is name:password:uid:gid:gecos:home:shell, the
// group format name:password:gid:members. Only the name and the numeric id
// are kept. A line that does not fit its format is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quarnkit::namebroker {

enum class AccountFormat : unsigned char { passwd, group };

struct AccountEntry {
  std::string_view name;
  std::uint32_t id;
};

// One line without its line feed. Refused: an empty name, a line starting
// with "#", fewer fields than the format has, and an id field (for passwd
// also the gid field) that is not a decimal number of 32 bits. The last
// field takes the rest of the line, colons included.
std::optional<AccountEntry> parse_account_line(std::string_view line, AccountFormat format);

// The entries of a whole file by name; of several entries with one name the
// first wins. The index points into the text it was built from.
class AccountIndex {
 public:
  // Returns 0, or -1 with errno ENOMEM when there is no memory for the
  // table; the index is then empty. The table is sized by the entries, not
  // the lines, so blank lines and comments cost no memory.
  int build(std::string_view text, AccountFormat format);
  // Forgets every entry, before the text they point into goes.
  void clear();
  std::optional<std::uint32_t> find(std::string_view name) const;
  std::size_t size() const { return count_; }

 private:
  // Open addressing with linear probing in a table at most half full: a
  // lookup reads one slot (rarely a few neighbours) and the name's bytes
  // once, where a node-based map would chase a bucket, a node and then the
  // name, each a likely cache miss in a large file.
  struct Slot {
    const char* name = nullptr;  // none: an empty slot (names are never empty)
    std::size_t length = 0;
    std::uint32_t tag = 0;  // the hash's high half, compared before the name
    std::uint32_t id = 0;
  };

  const Slot* slot_for(std::string_view name, std::uint64_t hash) const;

  // A power of two in size, or none. Allocated without throwing: the text
  // comes from the guest, and running out of memory must not end the broker.
  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quarnkit::namebroker
