// SPDX-License-Identifier: ISC
// The descriptions file of unpackprobe and the matching of a file's head
// against it.
//
// A descriptions file is a text file of tab-separated lines:
//   offset  type  value  command  chained
// Each accepted line becomes one Description; the list keeps file order, and
// the first description whose test holds for a head wins.
#pragma once
#ifndef QUARNKIT_USES_UNPACKPROBE_CORE
#error "programs/unpackprobe/descriptions.h: for code that links unpackprobe_core"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarnkit::unpackprobe {

// The bytes under test: the first bytes of the data, zero-filled up to this
// size. It is also the largest offset + length a description may test.
inline constexpr std::size_t kHeadSize = 4096;
using Head = std::span<const unsigned char, kHeadSize>;

// The loader's window: a line holds at most kWindowSize - 1 characters
// before its newline.
inline constexpr std::size_t kWindowSize = 511;

// Type codes: the kind in the low bits, the byte order in two flag bits.
inline constexpr std::uint32_t kKindString = 1;
inline constexpr std::uint32_t kKindShort = 2;
inline constexpr std::uint32_t kKindLong = 3;
inline constexpr std::uint32_t kLittleEndianFlag = 0x4000;
inline constexpr std::uint32_t kBigEndianFlag = 0x8000;

inline constexpr std::uint32_t kind_of(std::uint32_t type) {
  return type & ~(kLittleEndianFlag | kBigEndianFlag);
}

struct Description {
  std::int64_t offset;
  std::uint32_t type;
  std::uint32_t number;        // the value of the 16- and 32-bit kinds
  const unsigned char* bytes;  // the value of the string kind (may hold zero bytes)
  std::uint64_t length;        // bytes tested
  const char* command;         // NUL-terminated, as written in the file
  std::size_t command_length;
  std::int32_t chained;        // non-zero: a wrapper whose decoded contents are probed again
  Description* next;
};

// Singly linked, in file order. `last` makes each append constant time, so
// loading stays linear in the number of lines.
struct DescriptionList {
  Description* first = nullptr;
  Description* last = nullptr;
};

// ---- One line -----------------------------------------------------------

enum class LineVerdict : unsigned char {
  skipped,          // empty or a comment
  dropped,          // dropped without a message
  unknown_type,     // type_word holds the word
  invalid_offset,   // offset is negative
  exceeds_maximum,  // offset + length is beyond the head
  accepted,
};

// What one line says. Views point into the line; the decoded string lives
// in `bytes`, which is large enough for any line the window can hold.
struct ParsedLine {
  std::int64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  std::uint64_t length = 0;
  std::string_view type_word;
  std::string_view command;
  std::int32_t chained = 0;
  unsigned char bytes[kWindowSize];
};

// Reads one line (without its newline). Pure: no I/O, no allocation.
LineVerdict parse_description_line(std::string_view line, ParsedLine& parsed);

// A number read as strtol reads it in base 0 (leading white space, a sign,
// 0x for hexadecimal, 0 for octal; clamped to the 64-bit range), stopping at
// the first character that does not belong to it or at the field's end.
std::int64_t read_number(std::string_view field);

// Decodes an escaped string: a backslash followed by a number as strtol
// reads it in base 8 gives the number's low byte; a backslash without such a
// number gives a zero byte. `out` needs room for text.size() bytes. Returns
// the count of bytes produced.
std::size_t decode_escapes(std::string_view text, unsigned char* out);

// ---- The file -----------------------------------------------------------

// Opens `path` and loads it (see load_descriptions_from). A failed open is
// fatal, labelled open("path").
int load_descriptions(const char* path, DescriptionList& list);

// Loads the descriptions read from `fd` through the window, appending each
// accepted line to `list` and writing the message of each reported line to
// `message_fd` with `path` as the file's name. Closes `fd`. Returns 0 at the
// end of the file, -1 after a line too long (reported). Read and close
// failures are fatal.
int load_descriptions_from(int fd, std::string_view path, DescriptionList& list, int message_fd);

// Frees every description; the program itself never needs to, its list
// lives until it exits.
void release_descriptions(DescriptionList& list);

// ---- Matching -----------------------------------------------------------

// The first description, in list order, whose test holds for the head.
const Description* match_descriptions(const DescriptionList& list, Head head);

}  // namespace quarnkit::unpackprobe
