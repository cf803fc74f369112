// SPDX-License-Identifier: ISC
#include "programs/unpackprobe/descriptions.h"

#include <unistd.h>

#include <fcntl.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/runtime.h"

namespace quarnkit::unpackprobe {
namespace {

// ---- Type words ---------------------------------------------------------

struct TypeWord {
  std::string_view word;
  std::uint32_t type;
};

constexpr TypeWord kTypeWords[] = {
    {"string", kKindString},
    {"short", kKindShort},
    {"leshort", kKindShort | kLittleEndianFlag},
    {"beshort", kKindShort | kBigEndianFlag},
    {"long", kKindLong},
    {"lelong", kKindLong | kLittleEndianFlag},
    {"belong", kKindLong | kBigEndianFlag},
};

// ---- Fields -------------------------------------------------------------

constexpr char kTab = '\t';

// Walks the fields of one line. A field ends at a tab or at the line's end;
// any run of tabs separates two fields.
class FieldReader {
 public:
  explicit FieldReader(std::string_view line) : line_(line) {}

  // The first field begins at the line's first character.
  std::string_view first() { return take(0); }

  // The next field, or false when the line has none: the field before it
  // ended at the line's end, or at a tab that is the line's last character.
  bool next(std::string_view* field) {
    if (end_ >= line_.size() || end_ + 1 == line_.size()) return false;
    std::size_t start = end_ + 1;
    while (start < line_.size() && line_[start] == kTab) ++start;
    *field = take(start);
    return true;
  }

 private:
  std::string_view take(std::size_t start) {
    std::size_t tab = line_.find(kTab, start);
    end_ = tab == std::string_view::npos ? line_.size() : tab;
    return line_.substr(start, end_ - start);
  }

  std::string_view line_;
  std::size_t end_ = 0;  // position of the character that ended the last field
};

// ---- Messages -----------------------------------------------------------

enum class Fault : unsigned char { unknown_type, invalid_offset, exceeds_maximum, long_line };

// "unpackprobe: <path>:<line number><text>[<detail>\n]"
struct LineMessage {
  Fault fault;
  std::string_view text;
  bool has_detail;
};

constexpr LineMessage kLineMessages[] = {
    {Fault::unknown_type, " has an unknown type: ", true},
    {Fault::invalid_offset, " has an invalid offset: ", true},
    {Fault::exceeds_maximum, " exceeds maximum offset (4096)\n", false},
    {Fault::long_line, " is a really long line\n", false},
};

void write_line_message(int fd, std::string_view path, std::uint64_t line_number, Fault fault,
                        std::string_view detail) {
  for (const LineMessage& message : kLineMessages) {
    if (message.fault != fault) continue;
    char number[quarnkit::kDecimalBufferSize];
    quarnkit::write_str(fd, quarnkit::kProgram.report_prefix);
    quarnkit::write_str(fd, path);
    quarnkit::write_str(fd, ":");
    quarnkit::write_str(fd, std::string_view(number, quarnkit::fmt_u64(number, line_number)));
    quarnkit::write_str(fd, message.text);
    if (message.has_detail) {
      quarnkit::write_str(fd, detail);
      quarnkit::write_str(fd, "\n");
    }
    return;
  }
}

// One allocation holds the record, its command and its string.
Description* new_description(const ParsedLine& parsed) {
  std::size_t string_size = kind_of(parsed.type) == kKindString ? parsed.length : 0;
  std::size_t size = sizeof(Description) + parsed.command.size() + 1 + string_size;
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  quarnkit::die_on_error(block == nullptr, "malloc()");
  auto* description = new (block) Description{};
  char* command = reinterpret_cast<char*>(block + sizeof(Description));
  std::memcpy(command, parsed.command.data(), parsed.command.size());
  command[parsed.command.size()] = '\0';
  unsigned char* bytes = block + sizeof(Description) + parsed.command.size() + 1;
  if (string_size > 0) std::memcpy(bytes, parsed.bytes, string_size);
  description->offset = parsed.offset;
  description->type = parsed.type;
  description->number = parsed.number;
  description->bytes = bytes;
  description->length = parsed.length;
  description->command = command;
  description->command_length = parsed.command.size();
  description->chained = parsed.chained;
  description->next = nullptr;
  return description;
}

void append(DescriptionList& list, Description* description) {
  if (list.last == nullptr) {
    list.first = description;
  } else {
    list.last->next = description;
  }
  list.last = description;
}

// ---- Matching -----------------------------------------------------------

// The `size` bytes at `at` as an unsigned number in the type's byte order;
// without an order flag the host's order counts.
std::uint32_t read_number_at(const unsigned char* at, std::size_t size, std::uint32_t type) {
  bool big = (type & kBigEndianFlag) != 0 ||
             ((type & kLittleEndianFlag) == 0 && std::endian::native == std::endian::big);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t byte = at[big ? i : size - 1 - i];
    value = (value << 8) | byte;
  }
  return value;
}

bool test_holds(const Description& d, Head head) {
  const unsigned char* at = head.data() + d.offset;
  switch (kind_of(d.type)) {
    case kKindString:
      return std::memcmp(at, d.bytes, d.length) == 0;
    case kKindShort:
      return read_number_at(at, 2, d.type) == d.number;
    case kKindLong:
      return read_number_at(at, 4, d.type) == d.number;
    default:
      return false;
  }
}

}  // namespace

std::int64_t read_number(std::string_view field) {
  // Without digits the empty scan stands: strtol's 0.
  quarnkit::ScannedNumber number;
  quarnkit::scan_number(field, 0, &number);
  return number.as_long();
}

std::size_t decode_escapes(std::string_view text, unsigned char* out) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at++];
    if (c != '\\') {
      out[count++] = static_cast<unsigned char>(c);
      continue;
    }
    quarnkit::ScannedNumber number;
    quarnkit::scan_number(text.substr(at), 8, &number);
    // Without a number the backslash is a zero byte, and the character after
    // it is read again on its own.
    out[count++] = static_cast<unsigned char>(static_cast<std::uint64_t>(number.as_long()) & 0xff);
    at += number.end;
  }
  return count;
}

LineVerdict parse_description_line(std::string_view line, ParsedLine& parsed) {
  parsed.offset = 0;
  parsed.type = 0;
  parsed.number = 0;
  parsed.length = 0;
  parsed.type_word = {};
  parsed.command = {};
  parsed.chained = 0;
  if (line.empty() || line[0] == '#') return LineVerdict::skipped;

  FieldReader fields(line);
  std::string_view field = fields.first();
  if (field.empty()) return LineVerdict::dropped;
  parsed.offset = read_number(field);

  if (!fields.next(&field)) return LineVerdict::dropped;
  const TypeWord* type = nullptr;
  for (const TypeWord& candidate : kTypeWords) {
    if (candidate.word == field) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) {
    parsed.type_word = field;
    return LineVerdict::unknown_type;
  }
  parsed.type = type->type;

  if (!fields.next(&field)) return LineVerdict::dropped;
  switch (kind_of(parsed.type)) {
    case kKindShort:
      parsed.number = static_cast<std::uint16_t>(static_cast<std::uint64_t>(read_number(field)));
      parsed.length = 2;
      break;
    case kKindLong:
      parsed.number = static_cast<std::uint32_t>(static_cast<std::uint64_t>(read_number(field)));
      parsed.length = 4;
      break;
    default:
      parsed.length = decode_escapes(field.substr(0, sizeof parsed.bytes), parsed.bytes);
      break;
  }

  if (!fields.next(&field)) return LineVerdict::dropped;
  parsed.command = field;

  if (!fields.next(&field)) return LineVerdict::dropped;
  parsed.chained = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(read_number(field))));

  if (parsed.offset < 0) return LineVerdict::invalid_offset;
  // Compared without adding, so a huge offset cannot wrap round.
  if (static_cast<std::uint64_t>(parsed.offset) > kHeadSize ||
      parsed.length > kHeadSize - static_cast<std::uint64_t>(parsed.offset)) {
    return LineVerdict::exceeds_maximum;
  }
  return LineVerdict::accepted;
}

int load_descriptions(const char* path, DescriptionList& list) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  quarnkit::die_on_error(fd == -1, quarnkit::Label::quoted("open", path));
  return load_descriptions_from(fd, path, list, 2);
}

int load_descriptions_from(int fd, std::string_view path, DescriptionList& list, int message_fd) {
  // The window holds exactly the bytes read and not yet handled, in file
  // order, from window[start] on; a line never grows beyond it.
  char window[kWindowSize];
  std::size_t start = 0;
  std::size_t held = 0;
  std::uint64_t line_number = 0;
  ParsedLine parsed;
  for (;;) {
    // The search for the newline stops at a zero byte: a line holding one
    // never ends and is reported as too long.
    const char* text = window + start;
    std::size_t stop = 0;
    while (stop < held && text[stop] != '\n' && text[stop] != '\0') ++stop;
    if (stop < held && text[stop] == '\n') {
      ++line_number;
      char number[quarnkit::kDecimalBufferSize];
      switch (parse_description_line(std::string_view(text, stop), parsed)) {
        case LineVerdict::accepted:
          append(list, new_description(parsed));
          break;
        case LineVerdict::unknown_type:
          write_line_message(message_fd, path, line_number, Fault::unknown_type, parsed.type_word);
          break;
        case LineVerdict::invalid_offset:
          write_line_message(message_fd, path, line_number, Fault::invalid_offset,
                             std::string_view(number, quarnkit::fmt_i64(number, parsed.offset)));
          break;
        case LineVerdict::exceeds_maximum:
          write_line_message(message_fd, path, line_number, Fault::exceeds_maximum, {});
          break;
        case LineVerdict::skipped:
        case LineVerdict::dropped:
          break;
      }
      start += stop + 1;
      held -= stop + 1;
      continue;
    }
    if (held == kWindowSize) {
      write_line_message(message_fd, path, line_number + 1, Fault::long_line, {});
      quarnkit::die_on_error(close(fd) == -1, "close()");
      return -1;
    }
    std::memmove(window, window + start, held);
    start = 0;
    ssize_t got = read(fd, window + held, kWindowSize - held);
    quarnkit::die_on_error(got == -1, "read()");
    if (got > 0) {
      held += static_cast<std::size_t>(got);
    } else if (held == 0) {
      quarnkit::die_on_error(close(fd) == -1, "close()");
      return 0;
    } else {
      // A last line without its newline is handled like the others.
      window[held++] = '\n';
    }
  }
}

void release_descriptions(DescriptionList& list) {
  for (Description* d = list.first; d != nullptr;) {
    Description* next = d->next;
    d->~Description();
    std::free(d);
    d = next;
  }
  list = {};
}

const Description* match_descriptions(const DescriptionList& list, Head head) {
  for (const Description* d = list.first; d != nullptr; d = d->next) {
    if (test_holds(*d, head)) return d;
  }
  return nullptr;
}

}  // namespace quarnkit::unpackprobe
