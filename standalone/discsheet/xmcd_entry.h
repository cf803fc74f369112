// SPDX-License-Identifier: ISC
// The xmcd writer: one CD database entry for one disc, with values split
// into lines of a maximum length.
#pragma once
#ifndef QUARNKIT_USES_DISCSHEET_CORE
#error "standalone/discsheet/xmcd_entry.h: for code that links discsheet_core"
#endif

#include <cstdio>

#include "standalone/discsheet/disc_reader.h"

namespace discsheet {

// Values whose written form is longer than this are cut (with a warning)
// before they are split.
inline constexpr int kMaxValueLength = 1022;
// The longest key of an entry, "TTITLE255=".
inline constexpr int kLongestKeyLength = 10;
// A line must have room for the longest key and one written character of
// its value, which may be a two-character escape.
inline constexpr int kShortestLineLength = kLongestKeyLength + 2;

struct EntrySettings {
  int max_line_length;     // key and value characters, line end not counted
  const char* line_end;    // "\n", or "\r\n"
  const char* submitter;   // shown by the "Submitted via" line
  std::FILE* warnings;     // where cut values are reported
};

// Writes the entry of `disc` (its discid set) to `out`. Returns 0, or the
// errno of the first write that failed; the entry is then incomplete.
int write_xmcd_entry(std::FILE* out, const disc_record& disc, const EntrySettings& settings);

}  // namespace discsheet
