// SPDX-License-Identifier: ISC
// The track database reader: turns a ".platterkitdb" text stream into disc
// records, one call per disc.
//
// The format is line based. A disc starts with any of its lines and ends at
// a separator (an empty line or one starting with white space), at the next
// "tracks " line, or at the end of the input:
//
//   tracks 2 150 20000 300      track count, the start of each track in
//                               frames (75 a second), the disc length in
//                               seconds
//   artist Someone              joined with earlier "artist " lines
//   cdname Some Title           joined with earlier "cdname " lines
//   track First Song            title of the next track; after "tracks "
//
// The handling of one line is the pure function take_line(); read_disc()
// only feeds it the lines of a stream.
#pragma once
#ifndef QUARNKIT_USES_DISCSHEET_CORE
#error "standalone/discsheet/disc_reader.h: for code that links discsheet_core"
#endif

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace discsheet {

inline constexpr int kMaxTracks = 256;
// Lines are read into buffers of this size, so a line of more than 1023
// characters arrives as several lines. Text fields have the same size.
inline constexpr int kLineBufferSize = 1024;
inline constexpr int kFieldSize = 1024;

struct disc_record {
  std::int32_t discid;   // the CDDB disc id; computed by the converter
  std::int32_t length;   // disc length in seconds
  std::int32_t ntracks;  // 1 to kMaxTracks once the "tracks " line was read
  std::int32_t offsets[kMaxTracks + 1];  // track starts in frames; 0 after the last
  char cdname[kFieldSize];
  char artist[kFieldSize];
  char track_titles[kMaxTracks][kFieldSize];
};

// What one line does to the disc being read.
enum class LineEffect {
  taken,      // the line belongs to the disc; go on with the next line
  skipped,    // a separator before the disc's "tracks " line
  ends_disc,  // the line ends the disc and is kept for the next one
  rejected,   // a line the reader cannot accept; stop reading the input
};

// Empties the record. Only what can be read back is cleared: the numbers
// and the first byte of each text (titles are cleared when the track count
// is known), so a disc does not cost a quarter megabyte of zeroing.
void clear_disc(disc_record& disc);

// Applies one line (as read, line end included) to the disc being read.
// `titles_read` counts the "track " lines of the disc so far.
LineEffect take_line(std::string_view line, disc_record& disc, int& titles_read);

// Parses the numbers of a "tracks " line (the text after the keyword) into
// `ntracks`, `offsets` and `length`; false if the line is not acceptable.
bool parse_tracks_line(std::string_view numbers, disc_record& disc);

// The text without the white space at its end.
std::string_view trim_trailing_space(std::string_view text);

// A disc read up to its end is usable when it has a last track and a length.
bool disc_is_complete(const disc_record& disc);

// The CDDB disc id of a complete disc.
std::int32_t cddb_disc_id(const disc_record& disc);

// The reader's state for one input: the line of look-ahead that ended the
// previous disc, and the error of a failed read.
struct DiscReader {
  char pending_line[kLineBufferSize];  // empty string: no line held
  int read_error;                      // errno of a failed read, or 0
};

// Prepares the reader for a new input: no look-ahead, no error.
void start_input(DiscReader& reader);

// Reads the next disc of `in` into `disc`: 1 when a complete disc was read,
// 0 when the input is exhausted or holds a line the reader cannot accept
// (then nothing more is to be read from it). A read error ends the input
// like its end does and is kept in `reader.read_error`.
int read_disc(std::FILE* in, disc_record& disc, DiscReader& reader);

}  // namespace discsheet
