// SPDX-License-Identifier: ISC
// discsheet end to end: command lines, the xmcd entries it writes, and how
// it goes on when inputs or outputs fail.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::CliCase;
using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

// The usage line that opens both the help text and every usage error.
const std::string kUsage = "Usage: discsheet [-rvx] [-d dir] [-l len] [input]\n";
// A usage error adds a pointer to -h; the cases for a bad -l expect this text alone, with no
// diagnostic before it.
const std::string kUsageError = kUsage + "  'discsheet -h' for help.\n";
// Expected on standard error once for each value that is cut.
const std::string kWarning = "warning: truncated fputstring\n";

// The default shown for -l is whatever length was in force when -h was seen, so a -l given before
// -h shows up here; with no -l the tests pass 76.
std::string help_text(int line_length) {
  return kUsage +
         "  -d dir  set output directory (default: current directory)\n"
         "  -l len  set maximum length for CDDB data line (default: " +
         std::to_string(line_length) +
         ")\n"
         "  -r      output MS-DOS line endings (works around a bug in groovycd)\n"
         "  -v      verbose\n"
         "  -x      use 'xmcd' submitter string, so CDDB servers will accept upload\n"
         "  input   input file in .platterkitdb format (default: stdin)\n";
}

// Each case is behaviour, argv, expected stdout, expected stderr and exit status, with an optional
// standard input last. The -l bounds follow from the longest key: "TTITLE255=" is 10 characters
// and an escape writes 2, so 12 is the smallest length accepted and 10 and 11 are refused.
// 4294967373 is 2^32 + 77, so a length wrapped to 32 bits would become the valid 77; the refusal
// shows that the full value is checked.
TEST(Discsheet, CommandLines) {
  quarnkit::testing::expect_cli_cases("discsheet", {
      {"help", {"discsheet", "-h"}, help_text(76), "", 0},
      {"help shows the line length given before it", {"discsheet", "-l", "40", "-h"}, help_text(40), "", 0},
      {"help with the smallest line length", {"discsheet", "-l12", "-h"}, help_text(12), "", 0},
      {"options after help are not looked at", {"discsheet", "-h", "-l", "0", "-q"}, help_text(76), "", 0},
      {"help among grouped options", {"discsheet", "-rvxh", "missing.db"}, help_text(76), "", 0},
      {"an unknown option", {"discsheet", "-q"}, "",
       "discsheet: invalid option -- 'q'\n" + kUsageError, 1},
      {"diagnostics name discsheet however it was invoked", {"/usr/local/bin/ds", "-r", "-q"}, "",
       "discsheet: invalid option -- 'q'\n" + kUsageError, 1},
      {"long options do not exist", {"discsheet", "--help"}, "",
       "discsheet: invalid option -- '-'\n" + kUsageError, 1},
      {"-d without its directory", {"discsheet", "-d"}, "",
       "discsheet: option requires an argument -- 'd'\n" + kUsageError, 1},
      {"-l without its length", {"discsheet", "-l"}, "",
       "discsheet: option requires an argument -- 'l'\n" + kUsageError, 1},
      {"-l of zero", {"discsheet", "-l", "0"}, "", kUsageError, 1},
      {"-l that is not a number", {"discsheet", "-l", "wide"}, "", kUsageError, 1},
      {"-l with text after the number", {"discsheet", "-l", "40x"}, "", kUsageError, 1},
      {"-l that is empty", {"discsheet", "-l", ""}, "", kUsageError, 1},
      {"-l negative", {"discsheet", "-l", "-80"}, "", kUsageError, 1},
      {"-l beyond 32 bits", {"discsheet", "-l", "4294967373"}, "", kUsageError, 1},
      {"-l no longer than the longest key TTITLE255=", {"discsheet", "-l", "10"}, "", kUsageError, 1},
      {"-l without room for an escape after TTITLE255=", {"discsheet", "-l", "11"}, "", kUsageError, 1},
      {"-l too small refused before help", {"discsheet", "-l", "7", "-h"}, "", kUsageError, 1},
      {"an input that cannot be opened", {"discsheet", "missing.db"}, "",
       "Cannot open missing.db for reading: No such file or directory\n", 1},
      {"an empty standard input", {"discsheet"}, "", "", 0},
      {"no argv[0] at all reads standard input", {}, "", "", 0},
      {"standard input without a disc, verbosely", {"discsheet", "-vv"}, "",
       "Reading standard input...\n", 0, "cdname no tracks line\n"},
  });
}

// One run of discsheet in a scratch tree: the current directory is "out",
// inputs are written beside it.
struct Conversion {
  RunOutcome run;
  // Keyed by file name, each mapped to its whole content.
  std::map<std::string, std::string> files;  // what "out" holds afterwards
};

// Reads every entry but "." and ".."; a directory that cannot be opened gives an empty map rather
// than a failure.
std::map<std::string, std::string> files_of(const ScratchDir& scratch, const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* listing = opendir((scratch / dir).c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") files[name] = scratch.read_file(dir + "/" + name);
    }
    closedir(listing);
  }
  return files;
}

// "discsheet" is put in front as argv[0], so `args` holds only options and operands. Since the
// working directory is "out", entries land there by default and input paths written beside it are
// given as "../name".
Conversion convert(const ScratchDir& scratch, std::vector<std::string> args, const std::string& stdin_data) {
  scratch.make_dir("out");
  ProgramRun run;
  run.path = quarnkit::testing::program_path("discsheet");
  run.argv = std::move(args);
  run.argv.insert(run.argv.begin(), "discsheet");
  run.stdin_data = stdin_data;
  run.cwd = scratch / "out";
  // The files are collected only after the run has ended, so they show what discsheet left behind.
  Conversion result{quarnkit::testing::run_program(run), {}};
  result.files = files_of(scratch, "out");
  return result;
}

// Two tracks at frame offsets 150 and 20000, with a disc length of 300 seconds, then the names and
// titles; a blank line follows the disc.
const std::string kExample = "tracks 2 150 20000 300\nartist A\ncdname B\ntrack one\ntrack two\n\n";

// DISCID traced: offsets of 150 and 20000 frames are 2 s and 266 s, digit sums 2 + 14 = 16 = 0x10;
// the length field is 300 - 2 = 298 = 0x12a; the count is 02, which gives 10012a02.
const std::string kExampleEntry =
    "# xmcd CD database file\n"
    "#\n"
    "# Track frame offsets:\n"
    "#\t150\n"
    "#\t20000\n"
    "#\n"
    "# Disc length: 300 seconds\n"
    "#\n"
    "# Revision: 1\n"
    "# Submitted via: discsheet 0.1\n"
    "#\n"
    "DISCID=10012a02\n"
    "DTITLE=A / B\n"
    "TTITLE0=one\n"
    "TTITLE1=two\n"
    "EXTD=\n"
    "EXTT0=\n"
    "EXTT1=\n"
    "PLAYORDER=\n";

// The search resumes after the inserted text, so replacing "\n" with "\r\n" does not find the
// newly inserted "\n" again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// With -r only the file gets CRLF line ends, and stderr keeps "\n". -v prints the title line, and
// -vv adds the reading and output lines. With -l 20 every line of the example still fits, so the
// entry is unchanged.
TEST(Discsheet, EntrySettings) {
  struct EntryCase {
    const char* behaviour;
    std::vector<std::string> args;
    std::string expected_err;
    std::string expected_entry;
  };
  // -x changes only the submitter line.
  const std::string xmcd = replaced(kExampleEntry, "discsheet 0.1", "xmcd 2.6 PL0");
  const EntryCase cases[] = {
      {"default settings", {}, "", kExampleEntry},
      {"MS-DOS line ends in the file only", {"-r", "-vv"},
       "Reading standard input...\n10012a02: A / B\n10012a02: output to ./10012a02\n",
       replaced(kExampleEntry, "\n", "\r\n")},
      {"the xmcd submitter", {"-x"}, "", xmcd},
      {"both, and a verbosity of one", {"-xr", "-v"}, "10012a02: A / B\n", replaced(xmcd, "\n", "\r\n")},
      {"a line length the example fits in", {"-l", "20"}, "", kExampleEntry},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    Conversion got = convert(scratch, c.args, kExample);
    EXPECT_EQ(got.run.exit_status, 0);
    EXPECT_EQ(got.run.out, "");
    EXPECT_EQ(got.run.err, c.expected_err);
    // Exactly one file, named after the disc id.
    EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"10012a02", c.expected_entry}}));
  }
}

// A one-disc input with the given names and titles (one track per title).
std::string disc_input(const std::string& artist, const std::string& cdname,
                       const std::vector<std::string>& titles) {
  // Track i starts at frame 150 + 100*i and the disc length is always 300, so the track count
  // equals titles.size(). No blank line is appended; callers add one where a disc must be ended.
  std::string input = "tracks " + std::to_string(titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) input += " " + std::to_string(150 + 100 * i);
  input += " 300\nartist " + artist + "\ncdname " + cdname + "\n";
  for (const std::string& title : titles) input += "track " + title + "\n";
  return input;
}

// The DTITLE and TTITLE lines of an entry.
std::vector<std::string> title_lines(const std::string& entry) {
  // Only DTITLE and TTITLE lines, in file order, without their line ends.
  std::vector<std::string> lines;
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("DTITLE=") || line.starts_with("TTITLE")) lines.push_back(line);
  return lines;
}

// A disc converted alone, and the title lines its entry must hold.
struct TitleCase {
  const char* behaviour;
  std::vector<std::string> args;
  std::string artist, cdname;
  std::vector<std::string> titles;
  // Every DTITLE and TTITLE line, in order, keys included.
  std::vector<std::string> expected;
};

// Each case gets a fresh scratch tree. A failed ASSERT returns from this function, so the cases
// after it are not run.
void expect_title_lines(const std::vector<TitleCase>& cases) {
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    Conversion got = convert(scratch, c.args, disc_input(c.artist, c.cdname, c.titles));
    EXPECT_EQ(got.run.exit_status, 0);
    EXPECT_EQ(got.run.err, "");
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(title_lines(got.files.begin()->second), c.expected);
  }
}

TEST(Discsheet, ValuesSplitIntoLines) {
  // Sizes for the default length of 76: "DTITLE=" (7) + 69, "TTITLE0=" (8) + 68 and "TTITLE10="
  // (9) + 67 each make exactly 76, so one more character starts a second line that repeats the
  // key. With -l 40, 8 + 32 = 40. With -l 12, "DTITLE=" leaves 5 ("ab / ") and "TTITLE0=" leaves 4
  // ("abcd"). Empty titles give no line, but empty names still give "DTITLE= / ".
  const std::string a33(33, 'a'), b33(33, 'b'), t67(67, 't'), t68(68, 't');
  std::vector<std::string> eleven(11, "");
  expect_title_lines({
      {"empty names still give a DTITLE line, empty titles none", {}, "", "", {"", ""}, {"DTITLE= / "}},
      {"a DTITLE value of exactly 69 characters", {}, a33, b33, {""}, {"DTITLE=" + a33 + " / " + b33}},
      {"a DTITLE value of 70 characters", {}, a33, b33 + "c", {""},
       {"DTITLE=" + a33 + " / " + b33, "DTITLE=c"}},
      {"a track 0 title of exactly 68 characters", {}, "A", "B", {t68}, {"DTITLE=A / B", "TTITLE0=" + t68}},
      {"a track 0 title of 69 characters", {}, "A", "B", {t68 + "u"},
       {"DTITLE=A / B", "TTITLE0=" + t68, "TTITLE0=u"}},
      {"a track 10 title of 67 and of 68 characters", {}, "A", "B",
       {"", "", "", "", "", "", "", "", "", t67, t67 + "u"},
       {"DTITLE=A / B", "TTITLE9=" + t67, "TTITLE10=" + t67, "TTITLE10=u"}},
      {"values cut inside words at a shorter line length", {"-l", "40"}, "", "Some Title",
       {std::string(32, 'x') + "The Long Song Title"},
       {"DTITLE= / Some Title", "TTITLE0=" + std::string(32, 'x'), "TTITLE0=The Long Song Title"}},
      {"the smallest line length", {"-l", "12"}, "ab", "c", {"abcdefg"},
       {"DTITLE=ab / ", "DTITLE=c", "TTITLE0=abcd", "TTITLE0=efg"}},
  });
}

// xmcd readers take a backslash in a value as the start of an escape and a
// tab as no data character: both are written escaped, and an escape is
// never split across two lines.
TEST(Discsheet, BackslashesAndTabsAreEscaped) {
  // At 76, 8 + 66 + 2 fits the escaped backslash exactly. After 8 + 67 = 75 the 2-character escape
  // would reach 77, so it moves to the next line.
  const std::string t66(66, 't'), t67(67, 't');
  std::vector<std::string> hundred_and_one(101, "");
  // "TTITLE100=" takes 10 of 12 characters: "a" makes 11, the escape would make 13 and so goes
  // alone on the next line, and "b" follows on a third.
  hundred_and_one[100] = "a\\b";
  expect_title_lines({
      {"a backslash and a tab in each kind of value", {}, "A\\B", "x\ty", {"C:\\new", "\\", "a\t\tb"},
       {"DTITLE=A\\\\B / x\\ty", "TTITLE0=C:\\\\new", "TTITLE1=\\\\", "TTITLE2=a\\t\\tb"}},
      {"a title of tabs only is empty and gives no line", {}, "A", "B", {"\t\t", "x"},
       {"DTITLE=A / B", "TTITLE1=x"}},
      {"an escape that ends a full line stays on it", {}, "A", "B", {t66 + "\\"},
       {"DTITLE=A / B", "TTITLE0=" + t66 + "\\\\"}},
      {"an escape that would cross the line end starts the next line", {}, "A", "B", {t67 + "\\x"},
       {"DTITLE=A / B", "TTITLE0=" + t67, "TTITLE0=\\\\x"}},
      {"a tab likewise", {}, "A", "B", {t67 + "\tx"},
       {"DTITLE=A / B", "TTITLE0=" + t67, "TTITLE0=\\tx"}},
      {"the smallest line length holds one escape after the longest key", {"-l", "12"}, "A", "B",
       hundred_and_one, {"DTITLE=A / B", "TTITLE100=a", "TTITLE100=\\\\", "TTITLE100=b"}},
  });
}

TEST(Discsheet, LongValuesAreCutWithOneWarning) {
  // The cut counts written characters, escapes included, and never leaves
  // half an escape.
  struct CutCase {
    const char* behaviour;
    std::string cdname;  // after an artist of 1000 characters and " / "
    std::string expected_err;
    std::string expected_tail;  // the written value after the artist and " / "
  };
  // The cut is at 1022 written characters. The artist and " / " take 1003, so 19 more fit: b19 is
  // whole and b20 loses one. b17 plus an escape reaches exactly 1022. b18 reaches 1021, where an
  // escape would make 1023, so it is dropped along with the rest of the value. Nineteen
  // backslashes keep 9, written as 18 characters.
  const std::string b17(17, 'b'), b18(18, 'b'), b19(19, 'b'), b20(20, 'b');
  const CutCase cases[] = {
      {"a value of exactly 1022 characters is whole", b19, "", b19},
      {"1023 characters are cut to 1022", b20, kWarning, b19},
      {"2049 characters, the longest possible, are cut to 1022", std::string(1023, 'b'), kWarning, b19},
      {"an escape that ends at 1022 characters is whole", b17 + "\\", "", b17 + "\\\\"},
      {"an escape that would cross 1022 is left out", b18 + "\\", kWarning, b18},
      {"a tab likewise", b18 + "\tb", kWarning, b18},
      {"a value short enough unescaped but not escaped", std::string(19, '\\'), kWarning,
       std::string(18, '\\')},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    const std::string artist(1000, 'a');
    // 1023 characters of cdname take two lines of input.
    std::string input = disc_input(artist, c.cdname.substr(0, 1016), {""});
    if (c.cdname.size() > 1016) input += "cdname " + c.cdname.substr(1016) + "\n";
    Conversion got = convert(scratch, {}, input);
    EXPECT_EQ(got.run.exit_status, 0);
    EXPECT_EQ(got.run.err, c.expected_err);
    ASSERT_EQ(got.files.size(), 1u);
    std::string value;
    std::vector<std::string> lines = title_lines(got.files.begin()->second);
    for (const std::string& line : lines) {
      // 76 is the default line length.
      EXPECT_LE(line.size(), 76u);
      // substr(7) drops "DTITLE="; here all title lines are DTITLE lines, because the single empty
      // track title gives none.
      value += line.substr(7);
    }
    EXPECT_EQ(lines.size(), 15u);  // 14 lines of 69 characters and one of 52 to 56
    EXPECT_EQ(value, artist + " / " + c.expected_tail);
  }
}

TEST(Discsheet, TheFullTrackCount) {
  // 256 starts of 1 s: checksum 256 % 255 = 1; 300 s long; the count's
  // bit 8 is ORed into the length field, its low byte is 0.
  std::string input = "tracks 256";
  // 75 frames are 1 s, so each start has a digit sum of 1: 256 in all, and 256 % 255 = 1.
  for (int i = 0; i < 256; ++i) input += " 75";
  input += " 301\n";
  for (int i = 0; i < 256; ++i) input += "track t" + std::to_string(i) + "\n";
  ScratchDir scratch;
  Conversion got = convert(scratch, {}, input);
  EXPECT_EQ(got.run.exit_status, 0);
  // The length is 301 - 1 = 300 = 0x12c. The count 0x100 sets bit 8 of the id, which is the length
  // field's lowest bit, giving 0x12d and a low byte of 00.
  ASSERT_EQ(got.files.count("01012d00"), 1u);
  const std::string& entry = got.files["01012d00"];
  EXPECT_NE(entry.find("\nDISCID=01012d00\n"), std::string::npos);
  std::size_t offsets = 0;
  // Searching from at + 1 lets the "\n" that ends one offset line begin the match for the next.
  for (std::size_t at = entry.find("\n#\t75\n"); at != std::string::npos; at = entry.find("\n#\t75\n", at + 1))
    ++offsets;
  EXPECT_EQ(offsets, 256u);
  // The last track's title and extended field are present, and they sit where the list ends.
  EXPECT_NE(entry.find("\nTTITLE255=t255\nEXTD=\n"), std::string::npos);
  EXPECT_NE(entry.find("\nEXTT255=\nPLAYORDER=\n"), std::string::npos);
}

TEST(Discsheet, DiscsAndInputsInTurn) {
  ScratchDir scratch;
  const std::string second_example =
      "tracks 2 150 20000 300\nartist Other\ncdname Name\ntrack x\n\n";
  // Both discs in this file share the id 10012a02.
  scratch.write_file("both.db", kExample + second_example);
  // A disc, then a line the reader refuses, then a disc never read.
  scratch.write_file("bad.db", "tracks 1 150 300\n\nbogus\ntracks 1 150 400\n");
  scratch.write_file("other.db", "tracks 1 150 500\n");

  // The second disc of the same id replaces the first's file.
  Conversion got = convert(scratch, {"-vv", "../both.db", "../bad.db", "../other.db"}, kExample);
  EXPECT_EQ(got.run.exit_status, 0);
  EXPECT_EQ(got.run.err,
            "Reading ../both.db...\n"
            "10012a02: A / B\n"
            "10012a02: output to ./10012a02\n"
            "10012a02: Other / Name\n"
            "10012a02: output to ./10012a02\n"
            "Reading ../bad.db...\n"
            "02012a01:  / \n"
            "02012a01: output to ./02012a01\n"
            "Reading ../other.db...\n"
            "0201f201:  / \n"
            "0201f201: output to ./0201f201\n");
  // 10012a02, 02012a01 and 0201f201. The second disc of bad.db, which would be 02018e01, is
  // absent.
  ASSERT_EQ(got.files.size(), 3u);
  EXPECT_NE(got.files["10012a02"].find("\nDTITLE=Other / Name\nTTITLE0=x\nEXTD="), std::string::npos);

  // An input that cannot be opened ends the run; what was written stays.
  ScratchDir second;
  second.write_file("other.db", "tracks 1 150 500\n");
  second.write_file("example.db", kExample);
  // With the working directory at "out", -d ".." writes into the scratch root, which is where
  // files_of(second, ".") then looks.
  got = convert(second, {"-d", "..", "../example.db", "../missing.db", "../other.db"}, "");
  EXPECT_EQ(got.run.exit_status, 1);
  EXPECT_EQ(got.run.err, "Cannot open ../missing.db for reading: No such file or directory\n");
  // The first input was converted before the missing one stopped the run; the input after it never
  // was.
  EXPECT_EQ(files_of(second, ".").count("10012a02"), 1u);
  EXPECT_EQ(files_of(second, ".").count("0201f201"), 0u);

  // An input that opens but cannot be read ends the run the same way.
  ScratchDir third;
  // A directory opens for reading, but reading it fails with EISDIR.
  third.make_dir("input.db");
  got = convert(third, {"../input.db"}, "");
  EXPECT_EQ(got.run.exit_status, 1);
  EXPECT_EQ(got.run.err, "Cannot read ../input.db: Is a directory\n");
}

TEST(Discsheet, AnOutputFileThatCannotBeCreatedCostsOnlyItsDisc) {
  struct DirCase {
    const char* behaviour;
    std::string dir;
    std::string error_text;
  };
  const DirCase cases[] = {
      {"a missing directory", "missing", "No such file or directory"},
      {"a regular file", "plain", "Not a directory"},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    scratch.write_file("out/plain", "");
    // The directory is resolved from "out", where "plain" is a regular file. The second disc (398
    // s, id 02018e01) is still tried, and the exit status stays 0.
    Conversion got = convert(scratch, {"-v", "-d", c.dir}, kExample + "tracks 1 150 400\n");
    EXPECT_EQ(got.run.exit_status, 0);
    EXPECT_EQ(got.run.err, "10012a02: A / B\n"
                           "Cannot open " + c.dir + "/10012a02 for writing: " + c.error_text + "\n"
                           "02018e01:  / \n"
                           "Cannot open " + c.dir + "/02018e01 for writing: " + c.error_text + "\n");
  }
}

// Runs discsheet with its output directory on a tmpfs of one page, in a
// mount namespace of its own so the mount vanishes with it. Returns the run
// and the files left on the tmpfs.
struct FullDeviceRun {
  // discsheet's exit status as passed on by the intermediate child; 125 marks a setup failure
  // instead.
  int exit_status = -1;
  std::string err;
  std::string files_left;  // "name size\n" per file
  std::string setup_error;
};

// Reads until end of file or error, so it returns only after every write end of the pipe has been
// closed.
std::string read_all_of(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// A child enters a new mount namespace, makes every mount private so that nothing mounted there
// propagates out, and mounts a 4 KiB tmpfs over `dir`. It then forks discsheet with stderr sent to
// err_pipe, waits for it, lists the tmpfs with file sizes on list_pipe, and exits with discsheet's
// status.
FullDeviceRun run_on_tiny_tmpfs(const std::string& dir, const std::string& input) {
  FullDeviceRun result;
  int err_pipe[2], list_pipe[2];
  if (pipe(err_pipe) != 0 || pipe(list_pipe) != 0) {
    result.setup_error = "pipe failed";
    return result;
  }
  const std::string program = quarnkit::testing::program_path("discsheet");
  pid_t child = fork();
  if (child == 0) {
    close(err_pipe[0]);
    close(list_pipe[0]);
    auto fail = [&](const char* step) {
      std::string text = std::string("setup: ") + step + ": " + strerror(errno);
      (void)!write(list_pipe[1], text.data(), text.size());
      _exit(125);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k") != 0) fail("mount tmpfs");
    pid_t run = fork();
    if (run == 0) {
      dup2(err_pipe[1], 2);
      const char* argv[] = {"discsheet", "-d", dir.c_str(), input.c_str(), nullptr};
      execv(program.c_str(), const_cast<char**>(argv));
      _exit(126);
    }
    // Once the intermediate child drops its copy, the parent's read of stderr ends as soon as
    // discsheet has exited.
    close(err_pipe[1]);
    int status = 0;
    if (run < 0 || waitpid(run, &status, 0) != run) fail("run discsheet");
    if (DIR* listing = opendir(dir.c_str())) {
      while (dirent* entry = readdir(listing)) {
        struct stat st;
        std::string name = entry->d_name;
        if (name == "." || name == ".." || stat((dir + "/" + name).c_str(), &st) != 0) continue;
        std::string line = name + " " + std::to_string(st.st_size) + "\n";
        (void)!write(list_pipe[1], line.data(), line.size());
      }
      closedir(listing);
    }
    // A discsheet that did not exit normally is reported as 127.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  }
  close(err_pipe[1]);
  close(list_pipe[1]);
  // Standard error is read to its end before the listing.
  result.err = read_all_of(err_pipe[0]);
  std::string listing = read_all_of(list_pipe[0]);
  close(err_pipe[0]);
  close(list_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.exit_status == 125) result.setup_error = listing;
  else result.files_left = listing;
  return result;
}

TEST(Discsheet, AnEntryThatDoesNotFitIsRemovedAndTheNextDiscWritten) {
  // The first disc's entry is larger than the one page of the device; the
  // second, small one fits once the partial first one is gone.
  std::vector<std::string> titles;
  // 100 titles of about 40 characters make an entry well beyond the tmpfs's 4096 bytes.
  for (int i = 0; i < 100; ++i) titles.push_back("A title long enough to fill the page " + std::to_string(i));
  ScratchDir scratch;
  scratch.make_dir("full");
  scratch.write_file("in.db", disc_input("A", "B", titles) + "\n" + kExample);
  FullDeviceRun got = run_on_tiny_tmpfs(scratch / "full", scratch / "in.db");
  // Skipped where the namespace or the mount cannot be set up, for example without root.
  if (!got.setup_error.empty()) GTEST_SKIP() << got.setup_error;
  EXPECT_EQ(got.exit_status, 0);
  // 100 tracks (0x64) of 2 s to 133 s: checksum 62 (0x3e), 298 s after the first
  EXPECT_EQ(got.err, "Cannot write " + scratch / "full" + "/3e012a64: No space left on device\n");
  // Only the example entry is left, at its full size, so the partial first file has been removed.
  EXPECT_EQ(got.files_left, "10012a02 " + std::to_string(kExampleEntry.size()) + "\n");
}

}  // namespace
