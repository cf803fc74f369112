// SPDX-License-Identifier: ISC
// The user and group files of a guest: one entry per line, fields separated
// by colons. The passwd format is name:password:uid:gid:gecos:home:shell, the
// group format name:password:gid:members. Only the name and the numeric id
// are kept. Lines are read as the C library's getpwnam and getgrnam read
// them, so that the broker answers what those functions would answer from
// the same file; a line that they skip is skipped.
#pragma once
#ifndef QUARNKIT_USES_NAMEBROKER_CORE
#error "programs/namebroker/account_db.h: for code that links namebroker_core"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace quarnkit::namebroker {

enum class AccountFormat : unsigned char { passwd, group };

struct AccountEntry {
  std::string_view name;
  std::uint32_t id;
};

// One line without its line feed, as the C library reads it: the line ends
// at a NUL; white space before it is skipped; an empty line and one starting
// with "#" are none. The name runs to the first colon (an empty name is a
// name) and must not start with "+" or "-" (entries of other lookup
// services); the password field must end with a colon. The id (for passwd
// the uid, then also the gid) is read as strtoul reads base 10 (white space,
// a sign, digits), must fit 32 bits and be followed by a colon or the end of
// the line. Whatever follows is not looked at. A line that has white space
// before it and no line feed after its string (a NUL in it, or the file's
// last line without one) is read as the C library leaves it: with as many
// of its last bytes doubled as white space was skipped.
enum class LineEnd : unsigned char { line_feed, end_of_file };
std::optional<AccountEntry> parse_account_line(std::string_view line, AccountFormat format,
                                               LineEnd end = LineEnd::line_feed);

// Asks the system to back a buffer of many megabytes with huge pages, which
// it gives only where asked. Filled and searched through 4 KiB pages, an
// account file at the limit and its index cost a page fault for every page
// and a miss of the address cache for almost every search, most of the time
// of the first lookup on a virtual machine. Advice only: nothing can fail.
void advise_huge_pages(void* buffer, std::size_t bytes);

// The entries of a whole file by name; of several entries with one name the
// first wins. The index points into the text it was built from.
//
// The text is the guest's, so the index is made to cost little whatever the
// text holds: 8 bytes a slot, at most four slots for three lines long
// enough to be an entry, so the shortest such lines (4 bytes with their line
// feed, "::0" in a group file) cost less than three times their size, and a
// file at the limit with its index less than four times its size. A name's
// slot depends on a hash keyed afresh at every build, so no file can be
// written to make names collide and every build and lookup crawl.
class AccountIndex {
 public:
  // The largest text an index can point into.
  static constexpr std::size_t kMostText = std::size_t{1} << 26;

  // Returns 0, or -1 with errno ENOMEM when there is no memory for the
  // table, or EFBIG for a text beyond kMostText; the index is then empty.
  // The table has room for every line long enough to be an entry, so lines
  // too short for one (blank lines among them) cost no memory.
  int build(std::string_view text, AccountFormat format);
  // Forgets every entry, before the text they point into goes.
  void clear();
  std::optional<std::uint32_t> find(std::string_view name) const;
  // The number of distinct names.
  std::size_t size() const { return count_; }

 private:
  // Open addressing with linear probing in a table at most three quarters
  // full: a lookup reads one slot (rarely a few neighbours) and the name's
  // bytes once. A slot names its entry by where the entry's name starts in
  // the text; five further bits of the hash, compared first, spare almost
  // every visit to the text of another name.
  struct Slot {
    std::uint32_t name : 27;  // the offset of the entry's name plus one; 0: an empty slot
    std::uint32_t tag : 5;
    std::uint32_t id;
  };
  static_assert(sizeof(Slot) == 8);
  static_assert(kMostText < (std::size_t{1} << 27));

  struct Key {
    std::uint64_t k0;
    std::uint64_t k1;
  };

  // An entry on its way into the table.
  struct Pending {
    std::string_view name;
    std::uint32_t id;
    std::uint32_t name_at;  // offset of its name
    std::uint64_t hash;
  };
  static constexpr std::size_t kAhead = 16;

  std::uint64_t hash_of(std::string_view name) const;
  void insert(const Pending& entry);
  const Slot* slot_for(std::string_view name, std::uint64_t hash) const;

  struct FreeSlots {
    void operator()(Slot* slots) const { std::free(slots); }
  };

  // Allocated without throwing: the text comes from the guest, and running
  // out of memory must not end the broker.
  std::unique_ptr<Slot[], FreeSlots> slots_;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::string_view text_;
  Key key_{};
};

}  // namespace quarnkit::namebroker
