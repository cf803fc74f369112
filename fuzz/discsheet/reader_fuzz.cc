// SPDX-License-Identifier: ISC
// The track database reader on any input: every disc it yields is within
// the record's limits, and its xmcd entry keeps to the line length. The
// line handler also takes any bytes as one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "standalone/discsheet/disc_reader.h"
#include "standalone/discsheet/xmcd_entry.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

discsheet::disc_record g_disc;
discsheet::DiscReader g_reader;

void check_disc(const discsheet::disc_record& disc) {
  check(disc.ntracks >= 1 && disc.ntracks <= discsheet::kMaxTracks);
  check(disc.length > 0);
  for (int i = 0; i < disc.ntracks; ++i) {
    check(disc.offsets[i] > 0);
    check(std::memchr(disc.track_titles[i], '\0', discsheet::kFieldSize) != nullptr);
  }
  check(disc.offsets[disc.ntracks] == 0);
  check(std::memchr(disc.cdname, '\0', discsheet::kFieldSize) != nullptr);
  check(std::memchr(disc.artist, '\0', discsheet::kFieldSize) != nullptr);
}

void check_entry(const discsheet::disc_record& disc, int max_line_length, bool dos) {
  static std::FILE* warnings = std::fopen("/dev/null", "w");
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  check(out != nullptr);
  const discsheet::EntrySettings settings{max_line_length, dos ? "\r\n" : "\n", "discsheet 0.1",
                                          warnings};
  check(discsheet::write_xmcd_entry(out, disc, settings) == 0);
  check(std::fclose(out) == 0);
  std::string_view entry(text, size);
  std::string_view end = dos ? "\r\n" : "\n";
  check(entry.starts_with("# xmcd CD database file"));
  check(entry.ends_with(std::string_view(dos ? "PLAYORDER=\r\n" : "PLAYORDER=\n")));
  for (std::size_t at = 0; at < entry.size();) {
    std::size_t line_end = entry.find(end, at);
    check(line_end != std::string_view::npos);
    std::string_view line = entry.substr(at, line_end - at);
    if (line.starts_with("DTITLE=") || line.starts_with("TTITLE")) {
      check(line.size() <= static_cast<std::size_t>(max_line_length));
      check(line.find('\t') == std::string_view::npos);
      // No escape is split: a line never ends in an odd run of backslashes.
      std::size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
      check(backslashes % 2 == 0);
    }
    at = line_end + end.size();
  }
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int max_line_length = discsheet::kShortestLineLength + data[0] % 100;
  const bool dos = data[0] & 0x80;
  // The first byte chooses the settings; the rest is the input.
  ++data;
  --size;
  if (size == 0) return 0;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  discsheet::start_input(g_reader);
  // Every disc takes at least one line: the count is bounded by the input.
  for (std::size_t discs = 0; discsheet::read_disc(in, g_disc, g_reader) == 1; ++discs) {
    check(discs <= size);
    check_disc(g_disc);
    g_disc.discid = discsheet::cddb_disc_id(g_disc);
    check(static_cast<std::uint8_t>(g_disc.discid) == static_cast<std::uint8_t>(g_disc.ntracks));
    check_entry(g_disc, max_line_length, dos);
  }
  check(g_reader.pending_line[0] == '\0');
  std::fclose(in);

  // Any bytes as a single line, after a valid "tracks " line.
  discsheet::clear_disc(g_disc);
  int titles = 0;
  (void)discsheet::take_line("tracks 1 150 300\n", g_disc, titles);
  (void)discsheet::take_line(std::string_view(reinterpret_cast<const char*>(data), size), g_disc, titles);
  check(std::memchr(g_disc.track_titles[0], '\0', discsheet::kFieldSize) != nullptr);
  return 0;
}
