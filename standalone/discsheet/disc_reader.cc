// SPDX-License-Identifier: ISC
#include "standalone/discsheet/disc_reader.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace discsheet {
namespace {

// White space as the C locale's isspace() sees it; the program never sets
// a locale, and a table of its own cannot be fooled by negative chars.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum class LineKind { tracks, cdname, artist, track };

struct Keyword {
  std::string_view text;  // the exact leading bytes, blank included
  LineKind kind;
};

// "tracks " comes before "track " so that the longer keyword is not taken
// for the shorter one (they differ in the sixth byte anyway).
constexpr Keyword kKeywords[] = {
    {"tracks ", LineKind::tracks},
    {"cdname ", LineKind::cdname},
    {"artist ", LineKind::artist},
    {"track ", LineKind::track},
};

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

std::size_t skip_token(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return pos;
}

// A decimal number as strtol(…, 10) reads it at `pos`: leading white space,
// an optional sign, digits; out of range values stick at LONG_MIN/LONG_MAX,
// and no digits at all read as 0.
long read_long(std::string_view text, std::size_t pos) {
  pos = skip_space(text, pos);
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    unsigned digit = static_cast<unsigned>(text[pos] - '0');
    if (magnitude > (ULONG_MAX - digit) / 10) overflow = true;
    else magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (overflow || magnitude > static_cast<unsigned long>(LONG_MAX) + 1) return LONG_MIN;
    return magnitude == 0 ? 0 : -static_cast<long>(magnitude - 1) - 1;
  }
  if (overflow || magnitude > static_cast<unsigned long>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(magnitude);
}

// Appends text to a joined field, refusing what would not fit with its NUL.
bool append_field(char (&field)[kFieldSize], std::string_view text) {
  std::size_t used = strnlen(field, kFieldSize);
  if (text.size() + used + 1 > kFieldSize) return false;
  std::memcpy(field + used, text.data(), text.size());
  field[used + text.size()] = '\0';
  return true;
}

}  // namespace

void clear_disc(disc_record& disc) {
  disc.discid = 0;
  disc.length = 0;
  disc.ntracks = 0;
  std::memset(disc.offsets, 0, sizeof disc.offsets);
  disc.cdname[0] = '\0';
  disc.artist[0] = '\0';
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool parse_tracks_line(std::string_view numbers, disc_record& disc) {
  std::size_t pos = skip_space(numbers, 0);
  long count = read_long(numbers, pos);
  if (count < 1 || count > kMaxTracks) return false;
  disc.ntracks = static_cast<std::int32_t>(count);
  // Each further number is the next token: whatever follows a number
  // inside its token is passed over. Numbers must be positive and fit the
  // record's 32-bit fields; a larger one would otherwise wrap silently.
  for (long i = 0; i <= count; ++i) {
    pos = skip_space(numbers, skip_token(numbers, pos));
    if (pos == numbers.size()) return false;
    long value = read_long(numbers, pos);
    if (value <= 0 || value > INT32_MAX) return false;
    disc.offsets[i] = static_cast<std::int32_t>(value);
  }
  disc.length = disc.offsets[count];
  disc.offsets[count] = 0;
  // Titles come only after this line; the ones never given stay empty.
  for (long i = 0; i < count; ++i) disc.track_titles[i][0] = '\0';
  return true;
}

LineEffect take_line(std::string_view line, disc_record& disc, int& titles_read) {
  if (line.empty() || is_space(line[0]))
    return disc.ntracks != 0 ? LineEffect::ends_disc : LineEffect::skipped;
  for (const Keyword& keyword : kKeywords) {
    if (!line.starts_with(keyword.text)) continue;
    std::string_view rest = line.substr(keyword.text.size());
    switch (keyword.kind) {
      case LineKind::tracks:
        if (disc.ntracks != 0) return LineEffect::ends_disc;
        return parse_tracks_line(rest, disc) ? LineEffect::taken : LineEffect::rejected;
      case LineKind::cdname:
        return append_field(disc.cdname, trim_trailing_space(rest)) ? LineEffect::taken
                                                                     : LineEffect::rejected;
      case LineKind::artist:
        return append_field(disc.artist, trim_trailing_space(rest)) ? LineEffect::taken
                                                                     : LineEffect::rejected;
      case LineKind::track: {
        if (titles_read >= disc.ntracks) return LineEffect::rejected;
        std::string_view title = trim_trailing_space(rest);
        if (title.size() > kFieldSize - 1) title = title.substr(0, kFieldSize - 1);
        char* target = disc.track_titles[titles_read];
        std::memcpy(target, title.data(), title.size());
        target[title.size()] = '\0';
        ++titles_read;
        return LineEffect::taken;
      }
    }
  }
  return LineEffect::rejected;
}

bool disc_is_complete(const disc_record& disc) {
  return disc.ntracks >= 1 && disc.offsets[disc.ntracks - 1] != 0 && disc.length != 0;
}

std::int32_t cddb_disc_id(const disc_record& disc) {
  std::int32_t sum = 0;
  for (std::int32_t i = 0; i < disc.ntracks; ++i)
    for (std::int32_t seconds = disc.offsets[i] / 75; seconds > 0; seconds /= 10) sum += seconds % 10;
  std::int32_t checksum = sum % 255;
  std::int32_t seconds = disc.length - disc.offsets[0] / 75;
  // Shifted as unsigned: a disc shorter than its first track's start gives
  // a negative length field, whose bits land in the id as they are.
  std::uint32_t id = static_cast<std::uint32_t>(checksum) << 24 |
                     static_cast<std::uint32_t>(seconds) << 8 |
                     static_cast<std::uint32_t>(disc.ntracks);
  return static_cast<std::int32_t>(id);
}

namespace {

// Replaces the look-ahead by the next line; at the end of the input, or on
// a read error, it is left empty.
void read_line(std::FILE* in, DiscReader& reader) {
  if (std::fgets(reader.pending_line, kLineBufferSize, in) == nullptr) {
    if (std::ferror(in) && reader.read_error == 0) reader.read_error = errno;
    reader.pending_line[0] = '\0';
  }
}

// A read error ends the input like its end does: retrying would read
// nothing new and never finish.
bool input_ended(std::FILE* in) { return std::feof(in) || std::ferror(in); }

}  // namespace

void start_input(DiscReader& reader) {
  reader.pending_line[0] = '\0';
  reader.read_error = 0;
}

int read_disc(std::FILE* in, disc_record& disc, DiscReader& reader) {
  clear_disc(disc);
  int titles_read = 0;
  if (reader.pending_line[0] == '\0') read_line(in, reader);
  for (;;) {
    std::string_view line(reader.pending_line, strnlen(reader.pending_line, kLineBufferSize));
    switch (take_line(line, disc, titles_read)) {
      case LineEffect::taken:
        break;
      case LineEffect::skipped:
        if (input_ended(in)) {
          reader.pending_line[0] = '\0';
          return 0;
        }
        break;
      case LineEffect::ends_disc:
        if (disc_is_complete(disc)) return 1;
        reader.pending_line[0] = '\0';
        return 0;
      case LineEffect::rejected:
        reader.pending_line[0] = '\0';
        return 0;
    }
    read_line(in, reader);
  }
}

}  // namespace discsheet
