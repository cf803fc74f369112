// SPDX-License-Identifier: ISC
// The track database reader: which discs an input yields, and what the
// reader makes of each kind of line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "standalone/discsheet/disc_reader.h"

namespace {

using discsheet::disc_record;

// What a disc read back holds, in comparable form.
struct Disc {
  std::vector<int> offsets;
  int length;
  std::string artist;
  std::string cdname;
  std::vector<std::string> titles;  // one per track

  bool operator==(const Disc&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Disc& disc) {
  os << "{offsets";
  for (int offset : disc.offsets) os << ' ' << offset;
  os << ", length " << disc.length << ", artist '" << disc.artist << "', cdname '" << disc.cdname
     << "', titles";
  for (const std::string& title : disc.titles) os << " '" << title << "'";
  return os << "}";
}

disc_record g_record;

Disc summary(const disc_record& record) {
  Disc disc{{}, record.length, record.artist, record.cdname, {}};
  for (int i = 0; i < record.ntracks; ++i) {
    disc.offsets.push_back(record.offsets[i]);
    disc.titles.push_back(record.track_titles[i]);
  }
  EXPECT_EQ(record.offsets[record.ntracks], 0) << "the entry after the last track";
  return disc;
}

// Every disc the reader yields from `text`, read as a stream.
std::vector<Disc> read_all(discsheet::DiscReader& reader, const std::string& text) {
  std::vector<Disc> discs;
  std::string buffer = text.empty() ? std::string(1, '\0') : text;
  std::FILE* in = fmemopen(buffer.data(), text.size(), "r");
  if (in == nullptr) {
    ADD_FAILURE() << "fmemopen failed";
    return discs;
  }
  discsheet::start_input(reader);
  while (discsheet::read_disc(in, g_record, reader) == 1) {
    discs.push_back(summary(g_record));
    if (discs.size() > 100) break;  // a reader that never stops
  }
  std::fclose(in);
  return discs;
}

std::vector<Disc> read_all(const std::string& text) {
  discsheet::DiscReader reader;
  return read_all(reader, text);
}

const std::string kExample = "tracks 2 150 20000 300\nartist A\ncdname B\ntrack one\ntrack two\n\n";
const Disc kExampleDisc{{150, 20000}, 300, "A", "B", {"one", "two"}};
const Disc kOneTrack{{150}, 300, "", "", {""}};

struct ReadCase {
  const char* behaviour;
  std::string input;
  std::vector<Disc> expected;
};

TEST(DiscReader, DiscsOfAnInput) {
  const std::string long_x(1100, 'x');
  const ReadCase cases[] = {
      {"the example disc", kExample, {kExampleDisc}},
      {"an empty input", "", {}},
      {"separators only", "\n \n\t\n", {}},
      {"no line end after the last track line", "tracks 2 150 20000 300\nartist A\ncdname B\ntrack one\ntrack two",
       {kExampleDisc}},
      {"no line end after the tracks line", "tracks 1 150 300", {kOneTrack}},
      {"the next tracks line ends a disc and is not lost",
       "tracks 1 150 300\ntrack a\ntracks 2 150 20000 300\ntrack b\n",
       {{{150}, 300, "", "", {"a"}}, {{150, 20000}, 300, "", "", {"b", ""}}}},
      {"separators between and after discs, white space only",
       "tracks 1 150 300\n \t\n\n\ntracks 1 150 300\n\n\n", {kOneTrack, kOneTrack}},
      {"names before the separators ahead of a tracks line count for that disc",
       "cdname B\n\nartist A\n \ntracks 1 150 300\n", {{{150}, 300, "A", "B", {""}}}},
      {"lines of a disc in any order, tracks before track",
       "cdname B\ntracks 1 150 300\nartist A\ntrack t\n", {{{150}, 300, "A", "B", {"t"}}}},
      {"repeated names are joined with nothing between",
       "tracks 1 150 300\ncdname X\ncdname Y\nartist P \nartist Q\n", {{{150}, 300, "PQ", "XY", {""}}}},
      {"trailing white space is cut, leading blanks after the keyword kept",
       "tracks 1 150 300\ncdname   B \t\r\ntrack  t\r\n", {{{150}, 300, "", "  B", {" t"}}}},
      {"a name of white space only is empty", "tracks 1 150 300\ncdname  \t \n", {kOneTrack}},
      {"an empty title, and missing titles left empty",
       "tracks 3 150 300 400 500\ntrack \ntrack b\n", {{{150, 300, 400}, 500, "", "", {"", "b", ""}}}},
      {"text after a number inside its token is passed over",
       "tracks 2x 150abc 20000 300frames and more\n", {{{150, 20000}, 300, "", "", {"", ""}}}},
      {"a tab in place of the keyword's blank makes an unknown line", "tracks\t1 150 300\n", {}},
      {"numbers separated by tabs", "tracks 2\t150\t\t20000 \t300\n", {{{150, 20000}, 300, "", "", {"", ""}}}},
      {"numbers with a plus sign", "tracks +1 +150 +300\n", {kOneTrack}},
      {"the largest 32-bit offset", "tracks 1 2147483647 300\n", {{{2147483647}, 300, "", "", {""}}}},
      {"a track line before the tracks line ends the input", "track a\ntracks 1 150 300\n", {}},
      {"a track line too many ends the input",
       "tracks 1 150 300\n\ntracks 2 150 20000 300\ntrack a\ntrack b\ntrack c\n\ntracks 1 150 300\n",
       {kOneTrack}},
      {"an unknown line ends the input, discs before it stay",
       "tracks 1 150 300\n\nbogus\ntracks 1 150 300\n", {kOneTrack}},
      {"keywords are exact and case-sensitive", "tracks 1 150 300\ncdname\n", {}},
      {"a capitalised keyword is unknown", "tracks 1 150 300\nCdname B\n", {}},
      {"names without a tracks line are dropped at the end", "cdname B\nartist A\n\n", {}},
      {"a line of more than 1023 characters arrives in pieces: the rest is an unknown line",
       "tracks 1 150 300\ncdname " + long_x + "\n", {}},
      {"the rest of a long line starting with a blank ends the disc",
       "tracks 1 150 300\ncdname " + std::string(1016, 'x') + " \n",
       {{{150}, 300, "", std::string(1016, 'x'), {""}}}},
      {"joined names up to 1023 characters are kept",
       "tracks 1 150 300\ncdname " + std::string(1000, 'x') + "\ncdname " + std::string(23, 'y') + "\n",
       {{{150}, 300, "", std::string(1000, 'x') + std::string(23, 'y'), {""}}}},
      {"joined names beyond 1023 characters end the input",
       "tracks 1 150 300\n\ntracks 1 150 300\nartist " + std::string(1000, 'x') + "\nartist " +
           std::string(24, 'y') + "\n",
       {kOneTrack}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(read_all(c.input), c.expected);
  }
}

TEST(DiscReader, TracksLinesThatEndTheInput) {
  const char* const lines[] = {
      "tracks 0 300\n",
      "tracks 257 150 300\n",
      "tracks -1 150 300\n",
      "tracks x 150 300\n",
      "tracks \n",
      "tracks 2 150 300\n",           // a number missing
      "tracks 2 150 20000\n",         // the length missing
      "tracks 2 150\n20000 300\n",    // numbers on the next line
      "tracks 2 0 20000 300\n",       // an offset of 0
      "tracks 2 150 -20000 300\n",    // a negative offset
      "tracks 2 150 abc 300\n",       // a token that is no number
      "tracks 1 150 0\n",             // a length of 0
      "tracks 1 2147483648 300\n",    // beyond 32 bits, would wrap
      "tracks 1 150 4294967596\n",    // would wrap to 300
      "tracks 4294967297 150 300\n",  // a count that would wrap to 1
      "tracks 99999999999999999999999 150 300\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // A good disc first: the bad line must end the input, not only its disc.
    EXPECT_EQ(read_all(std::string("tracks 1 150 300\n\n") + line + "\ntracks 1 150 300\n"),
              std::vector<Disc>{kOneTrack});
  }
}

TEST(DiscReader, TheFullTrackCount) {
  // The whole line must fit in 1023 characters: short offsets.
  std::string input = "tracks 256";
  for (int i = 0; i < 256; ++i) input += " " + std::to_string(10 + i);
  input += " 3000\n";
  for (int i = 0; i < 256; ++i) input += "track t" + std::to_string(i) + "\n";
  std::vector<Disc> discs = read_all(input);
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_EQ(discs[0].offsets.size(), 256u);
  EXPECT_EQ(discs[0].offsets[255], 265);
  EXPECT_EQ(discs[0].length, 3000);
  EXPECT_EQ(discs[0].titles[255], "t255");
  EXPECT_TRUE(read_all(input + "track one too many\n").empty());
}

TEST(DiscReader, EachInputStartsAfresh) {
  discsheet::DiscReader reader;
  // An input left after one disc, with the next "tracks " line held as
  // look-ahead: that line must not become part of the next input.
  std::string first = "tracks 1 150 300\ntracks 2 150 20000 300\n";
  std::FILE* in = fmemopen(first.data(), first.size(), "r");
  ASSERT_NE(in, nullptr);
  discsheet::start_input(reader);
  ASSERT_EQ(discsheet::read_disc(in, g_record, reader), 1);
  std::fclose(in);
  EXPECT_EQ(read_all(reader, kExample), std::vector<Disc>{kExampleDisc});
  // An input that ends on a line the reader refuses.
  EXPECT_EQ(read_all(reader, "tracks 1 150 300\n\nbogus\n").size(), 1u);
  EXPECT_EQ(read_all(reader, kExample), std::vector<Disc>{kExampleDisc});
}

TEST(DiscReader, ARecordIsClearedForEachDisc) {
  // The second disc has fewer tracks and no names: nothing of the first
  // may show through.
  std::vector<Disc> discs = read_all(
      "tracks 2 150 20000 300\nartist A\ncdname B\ntrack one\ntrack two\ntracks 1 150 300\n");
  ASSERT_EQ(discs.size(), 2u);
  EXPECT_EQ(discs[1], kOneTrack);
}

TEST(DiscReader, AReadErrorEndsTheInput) {
  // A directory opens but cannot be read: the reader must stop, not spin.
  std::FILE* in = std::fopen(".", "r");
  ASSERT_NE(in, nullptr);
  discsheet::DiscReader reader;
  discsheet::start_input(reader);
  EXPECT_EQ(discsheet::read_disc(in, g_record, reader), 0);
  EXPECT_EQ(reader.read_error, EISDIR);
  std::fclose(in);
}

TEST(DiscReader, LineHandling) {
  disc_record& disc = g_record;
  discsheet::clear_disc(disc);
  int titles = 0;
  using discsheet::LineEffect;
  EXPECT_EQ(discsheet::take_line("", disc, titles), LineEffect::skipped);
  EXPECT_EQ(discsheet::take_line("\v", disc, titles), LineEffect::skipped);
  EXPECT_EQ(discsheet::take_line("track a\n", disc, titles), LineEffect::rejected);
  EXPECT_EQ(discsheet::take_line("tracks 1 150 300\n", disc, titles), LineEffect::taken);
  // A title longer than a line buffer can hold keeps 1023 characters.
  EXPECT_EQ(discsheet::take_line("track " + std::string(2000, 't'), disc, titles), LineEffect::taken);
  EXPECT_EQ(std::string(disc.track_titles[0]), std::string(1023, 't'));
  EXPECT_EQ(discsheet::take_line("tracks 1 150 300\n", disc, titles), LineEffect::ends_disc);
  EXPECT_EQ(discsheet::take_line("\n", disc, titles), LineEffect::ends_disc);
  EXPECT_EQ(discsheet::trim_trailing_space(" a b \t\n\v\f\r"), " a b");
  EXPECT_EQ(discsheet::trim_trailing_space(" \t\n"), "");
}

TEST(DiscId, CddbDiscIds) {
  struct IdCase {
    const char* behaviour;
    std::vector<int> offsets;
    int length;
    std::uint32_t expected;
  };
  const IdCase cases[] = {
      // starts 2 s and 266 s: digit sums 2 and 14, checksum 16; 298 s long
      {"the worked example", {150, 20000}, 300, 0x10012a02},
      // 256 starts of 2 s: 512 % 255 = 2; the count's bit 8 joins the length field
      {"256 tracks", std::vector<int>(256, 150), 300, 0x02012b00},
      // a digit sum of 255 gives checksum 0: 255 starts of 1 s
      {"a checksum of 255 wraps to 0", std::vector<int>(255, 75), 11, 0x00000aff},
      // 2000 s start, 10 s length: the negative length field fills the top bits
      {"a disc shorter than its first start", {150000}, 10, 0xfff83a01},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    disc_record& disc = g_record;
    discsheet::clear_disc(disc);
    disc.ntracks = static_cast<int>(c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) disc.offsets[i] = c.offsets[i];
    disc.length = c.length;
    EXPECT_EQ(static_cast<std::uint32_t>(discsheet::cddb_disc_id(disc)), c.expected);
  }
}

}  // namespace
