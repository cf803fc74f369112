#include "standalone/discsheet/xmcd_entry.h"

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

// Writes a keyed value, formatted from `format`: cut to kMaxValueLength
// characters (with a warning), nothing at all when empty, else as many
// lines of key and value characters as the maximum line length asks for.
__attribute__((format(printf, 3, 4))) void fputstring(EntryOutput& out, std::string_view key,
                                                      const char* format, ...) {
  char value[kMaxValueLength + 2];
  va_list args;
  va_start(args, format);
  int full = std::vsnprintf(value, kMaxValueLength + 1, format, args);
  va_end(args);
  if (full < 0) return;
  std::size_t length = static_cast<std::size_t>(full);
  if (length > kMaxValueLength) {
    std::fputs("warning: truncated fputstring\n", out.settings.warnings);
    length = kMaxValueLength;
  }
  std::string_view text(value, length);
  const std::size_t chunk = static_cast<std::size_t>(out.settings.max_line_length) - key.size();
  for (std::size_t pos = 0; pos < text.size(); pos += chunk) {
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
