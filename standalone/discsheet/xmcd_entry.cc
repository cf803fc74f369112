// SPDX-License-Identifier: ISC
#include "standalone/discsheet/xmcd_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace discsheet {
namespace {

// The output file with the first error met while writing it. Once a write
// failed the rest is not attempted: the entry is lost either way.
struct EntryOutput {
  std::FILE* file;
  const EntrySettings& settings;
  int error = 0;

  void put(std::string_view text) {
    if (error == 0 && !text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
      error = errno != 0 ? errno : EIO;
  }

  // One line of the entry: the formatted text and the line end in force.
  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) {
    if (error != 0) return;
    va_list args;
    va_start(args, format);
    if (std::vfprintf(file, format, args) < 0) error = errno != 0 ? errno : EIO;
    va_end(args);
    put(settings.line_end);
  }
};

// Value bytes that xmcd readers would not read back as themselves: a
// backslash starts an escape there, and a tab is no data character.
struct Escape {
  char byte;
  std::string_view written;
};
constexpr Escape kEscapes[] = {{'\\', "\\\\"}, {'\t', "\\t"}};

struct EscapedValue {
  std::size_t length;  // written characters in the buffer
  bool cut;            // some of the value did not fit
};

// Writes `raw` in its escaped form into `out`, which holds kMaxValueLength
// characters; an escape that would not fit whole is left out with the rest.
EscapedValue escape_value(std::string_view raw, char* out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string_view written(&raw[i], 1);
    for (const Escape& escape : kEscapes)
      if (raw[i] == escape.byte) written = escape.written;
    if (length + written.size() > kMaxValueLength) return {length, true};
    std::memcpy(out + length, written.data(), written.size());
    length += written.size();
  }
  return {length, false};
}

// How much of the escaped `text` goes on the next line: at most `room`
// characters, ending before an escape that would be split. Every written
// backslash begins an escape of two characters.
std::size_t next_chunk(std::string_view text, std::size_t room) {
  std::size_t length = 0;
  while (length < text.size()) {
    const std::size_t width = text[length] == '\\' ? 2 : 1;
    if (length + width > room) break;
    length += width;
  }
  return length;
}

// Writes a keyed value, formatted from `format` and escaped: cut to
// kMaxValueLength written characters (with a warning), nothing at all when
// empty, else as many lines of key and value characters as the maximum
// line length asks for.
__attribute__((format(printf, 3, 4))) void fputstring(EntryOutput& out, std::string_view key,
                                                      const char* format, ...) {
  // Every value byte is written as one character or more, so no more than
  // kMaxValueLength of them can be written.
  char raw[kMaxValueLength + 1];
  va_list args;
  va_start(args, format);
  int full = std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  if (full < 0) return;
  const std::size_t raw_length = std::min(static_cast<std::size_t>(full), std::size_t{kMaxValueLength});
  char written[kMaxValueLength];
  EscapedValue value = escape_value(std::string_view(raw, raw_length), written);
  if (value.cut || raw_length < static_cast<std::size_t>(full))
    std::fputs("warning: truncated fputstring\n", out.settings.warnings);
  std::string_view text(written, value.length);
  // The settings leave room for one escape after the longest key.
  const std::size_t room = static_cast<std::size_t>(out.settings.max_line_length) - key.size();
  for (std::size_t pos = 0, chunk; pos < text.size(); pos += chunk) {
    chunk = next_chunk(text.substr(pos), room);
    out.put(key);
    out.put(text.substr(pos, chunk));
    out.put(out.settings.line_end);
  }
}

}  // namespace

int write_xmcd_entry(std::FILE* out_file, const disc_record& disc, const EntrySettings& settings) {
  EntryOutput out{out_file, settings};
  const auto discid = static_cast<unsigned>(disc.discid);
  out.line("# xmcd CD database file");
  out.line("#");
  out.line("# Track frame offsets:");
  for (int i = 0; i < disc.ntracks; ++i) out.line("#\t%d", disc.offsets[i]);
  out.line("#");
  out.line("# Disc length: %d seconds", disc.length);
  out.line("#");
  out.line("# Revision: 1");
  out.line("# Submitted via: %s", settings.submitter);
  out.line("#");
  out.line("DISCID=%08x", discid);
  fputstring(out, "DTITLE=", "%s / %s", disc.artist, disc.cdname);
  for (int i = 0; i < disc.ntracks; ++i) {
    char key[16];
    int key_length = std::snprintf(key, sizeof key, "TTITLE%d=", i);
    fputstring(out, std::string_view(key, static_cast<std::size_t>(key_length)), "%s",
               disc.track_titles[i]);
  }
  out.line("EXTD=");
  for (int i = 0; i < disc.ntracks; ++i) out.line("EXTT%d=", i);
  out.line("PLAYORDER=");
  return out.error;
}

}  // namespace discsheet
