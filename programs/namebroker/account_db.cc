// SPDX-License-Identifier: ISC
#include "programs/namebroker/account_db.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/runtime.h"

namespace quarnkit::namebroker {
namespace {

struct FormatEntry {
  AccountFormat format;
  std::size_t numbers;         // the numeric fields after name and password; the first is the id answered
  std::size_t shortest_entry;  // the shortest line that can be an entry: "::0:0", "::0"
};

constexpr FormatEntry kFormats[] = {
    {AccountFormat::passwd, 2, 5},
    {AccountFormat::group, 1, 3},
};

const FormatEntry& entry_of(AccountFormat format) {
  for (const FormatEntry& entry : kFormats)
    if (entry.format == format) return entry;
  return kFormats[0];
}

// One numeric field at the start of `rest`, read as strtoul reads base 10
// (white space, a sign, digits; a "-" negates modulo 2^64), then the end
// of the line or a colon, which is stepped over. The value must fit 32 bits.
std::optional<std::uint32_t> take_number(std::string_view& rest) {
  ScannedNumber scan;
  if (scan_number(rest, 10, &scan) == -1 || scan.overflowed) return std::nullopt;
  std::size_t end = scan.end;
  if (end < rest.size() && rest[end] != ':') return std::nullopt;
  std::uint64_t value = scan.negative ? 0 - scan.magnitude : scan.magnitude;
  if (value > UINT32_MAX) return std::nullopt;
  rest.remove_prefix(end < rest.size() ? end + 1 : end);
  return static_cast<std::uint32_t>(value);
}

// The text up to the next colon, and `rest` after it; nullopt without one.
std::optional<std::string_view> take_field(std::string_view& rest) {
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return field;
}

// The numbers after the name's colon: the password field, then the id (and
// for passwd the gid), as the C library's parser takes them.
std::optional<std::uint32_t> id_after_name(std::string_view rest, AccountFormat format) {
  if (!take_field(rest)) return std::nullopt;  // the password
  std::optional<std::uint32_t> id = take_number(rest);
  if (!id) return std::nullopt;
  for (std::size_t more = 1; more < entry_of(format).numbers; ++more) {
    // A number that ended the line leaves an empty field for the next one.
    if (!take_number(rest)) return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<AccountEntry> parse_account_line(std::string_view line, AccountFormat format, LineEnd end) {
  // The line is a C string to the C library: a NUL ends it.
  std::size_t nul = line.find('\0');
  std::string_view text = line.substr(0, nul);
  std::size_t skipped = 0;
  while (skipped < text.size() && is_c_space(text[skipped])) ++skipped;
  std::string_view rest = text.substr(skipped);
  if (rest.empty() || rest[0] == '#') return std::nullopt;

  std::optional<std::string_view> name = take_field(rest);
  // "+" and "-" entries belong to other lookup services; no name starting
  // with either is ever answered.
  if (!name || (!name->empty() && ((*name)[0] == '+' || (*name)[0] == '-'))) return std::nullopt;

  // The C library moves the line over the white space before it but not its
  // terminator, so where no line feed ends the string (a NUL in the line, or
  // a last line without one) the string keeps its last bytes twice, as many
  // as were skipped, and the fields read on into them. Their first colon is
  // always that of the line itself, so only the fields after the name
  // change.
  bool doubled = skipped > 0 && (nul != std::string_view::npos || end == LineEnd::end_of_file);
  if (!doubled) {
    std::optional<std::uint32_t> id = id_after_name(rest, format);
    if (!id) return std::nullopt;
    return AccountEntry{*name, *id};
  }
  std::string_view tail = text.substr(text.size() - skipped);
  std::unique_ptr<char[]> joined(new (std::nothrow) char[rest.size() + tail.size()]);
  if (!joined) return std::nullopt;
  std::memcpy(joined.get(), rest.data(), rest.size());
  std::memcpy(joined.get() + rest.size(), tail.data(), tail.size());
  std::optional<std::uint32_t> id = id_after_name({joined.get(), rest.size() + tail.size()}, format);
  if (!id) return std::nullopt;
  return AccountEntry{*name, *id};
}

void advise_huge_pages(void* buffer, std::size_t bytes) {
  // Smaller buffers would not fill one huge page.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < kHugePage) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t first_whole_page = (start + page - 1) / page * page;
  if (start + bytes > first_whole_page)
    madvise(reinterpret_cast<void*>(first_whole_page), start + bytes - first_whole_page, MADV_HUGEPAGE);
}

namespace {

// SipHash-1-3: a hash keyed by 128 secret bits, so that without the key no
// one can tell which names share a slot.
std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13) ^ v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotate_left(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotate_left(v1, 17) ^ v2;
    v2 = rotate_left(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

std::uint64_t sip_hash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.absorb(little_endian_word(bytes.data() + at, 8));
  state.absorb(little_endian_word(bytes.data() + whole, bytes.size() - whole) |
               (std::uint64_t{bytes.size() & 0xff} << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// A fresh key for every build. Without the kernel's randomness the time and
// the table's address stand in: weaker, but still unknown to the guest
// when it wrote its file.
void fresh_key(std::uint64_t* k0, std::uint64_t* k1, const void* table) {
  std::uint64_t key[2];
  if (getrandom(key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    key[0] = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30);
    key[1] = reinterpret_cast<std::uintptr_t>(table) ^ static_cast<std::uint64_t>(getpid());
  }
  *k0 = key[0];
  *k1 = key[1];
}

constexpr int kTagShift = 59;  // the hash's top five bits

// The slot where a search for the hash starts: its low 32 bits scaled to the
// table, a multiplication where a remainder would take a division, which
// costs tens of cycles for every entry of the file.
std::size_t home_slot(std::uint64_t hash, std::size_t capacity) {
  return static_cast<std::size_t>(((hash & 0xffffffffU) * capacity) >> 32);
}

// Calls `visit` with each line of the text, its offset and how it ends, in
// file order. The line end is found by a walk: an index is built from files
// of millions of short lines, where a search call per line would cost more.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (std::size_t start = 0, at = 0; start < text.size(); start = ++at) {
    while (at < text.size() && text[at] != '\n') ++at;
    visit(text.substr(start, at - start), start, at < text.size() ? LineEnd::line_feed : LineEnd::end_of_file);
  }
}

}  // namespace

std::uint64_t AccountIndex::hash_of(std::string_view name) const { return sip_hash_1_3(key_.k0, key_.k1, name); }

// The slot holding `name`, or the empty slot where it would go.
const AccountIndex::Slot* AccountIndex::slot_for(std::string_view name, std::uint64_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> kTagShift);
  for (std::size_t at = home_slot(hash, capacity_);; at = at + 1 == capacity_ ? 0 : at + 1) {
    const Slot& slot = slots_[at];
    if (slot.name == 0) return &slot;
    if (slot.tag != tag) continue;
    // The entry's name runs from where the slot says to the next colon.
    std::string_view line = text_.substr(slot.name - 1);
    if (line.size() > name.size() && line[name.size()] == ':' && line.substr(0, name.size()) == name) return &slot;
  }
}

void AccountIndex::clear() {
  slots_.reset();
  capacity_ = 0;
  count_ = 0;
  text_ = {};
}

int AccountIndex::build(std::string_view text, AccountFormat format) {
  clear();
  if (text.size() > kMostText) {
    errno = EFBIG;
    return -1;
  }
  // Every line long enough to be an entry gets room for one: counting them
  // costs a walk over the text where parsing every line twice would cost
  // far more, and shorter lines (blank ones among them) cost nothing.
  const std::size_t shortest = entry_of(format).shortest_entry;
  std::size_t room = 0;
  for_each_line(text, [&](std::string_view line, std::size_t, LineEnd) { room += line.size() >= shortest ? 1 : 0; });
  // A quarter of the slots stays empty, so that a search always ends at an
  // empty slot and seldom goes far. Zeroed slots are empty ones, and pages
  // never written are never taken from the system.
  std::size_t capacity = room + room / 3 + 1;
  slots_.reset(static_cast<Slot*>(std::calloc(capacity, sizeof(Slot))));
  if (!slots_) {
    errno = ENOMEM;
    return -1;
  }
  advise_huge_pages(slots_.get(), capacity * sizeof(Slot));
  capacity_ = capacity;
  text_ = text;
  fresh_key(&key_.k0, &key_.k1, slots_.get());
  // An entry's slot is fetched from memory while the next entries are
  // parsed: in a table of millions of names almost every slot is far from
  // the last, and waiting for each one in turn would cost most of the time.
  // The entries still go in in file order, so the first of a name wins.
  Pending ahead[kAhead];
  std::size_t parsed = 0;
  for_each_line(text, [&](std::string_view line, std::size_t offset, LineEnd end) {
    std::optional<AccountEntry> entry = parse_account_line(line, format, end);
    if (!entry) return;
    Pending& next = ahead[parsed++ % kAhead];
    if (parsed > kAhead) insert(next);
    // The name need not start its line (white space before it is skipped).
    std::size_t name_at = offset + static_cast<std::size_t>(entry->name.data() - line.data());
    next = Pending{entry->name, entry->id, static_cast<std::uint32_t>(name_at), hash_of(entry->name)};
    __builtin_prefetch(&slots_[home_slot(next.hash, capacity_)]);
  });
  for (std::size_t i = parsed > kAhead ? parsed - kAhead : 0; i < parsed; ++i) insert(ahead[i % kAhead]);
  return 0;
}

void AccountIndex::insert(const Pending& entry) {
  auto* slot = const_cast<Slot*>(slot_for(entry.name, entry.hash));
  if (slot->name != 0) return;  // an existing name is kept: the first wins
  slot->name = entry.name_at + 1;
  slot->tag = static_cast<std::uint32_t>(entry.hash >> kTagShift);
  slot->id = entry.id;
  ++count_;
}

std::optional<std::uint32_t> AccountIndex::find(std::string_view name) const {
  // No entry's name holds a colon; one asked for would match the start of
  // a line whose name is shorter.
  if (capacity_ == 0 || name.find(':') != std::string_view::npos) return std::nullopt;
  const Slot* slot = slot_for(name, hash_of(name));
  if (slot->name == 0) return std::nullopt;
  return slot->id;
}

}  // namespace quarnkit::namebroker
