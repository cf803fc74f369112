// SPDX-License-Identifier: ISC
// The descriptions file: what each line becomes, what the loader reports,
// and which description a head matches.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/unpackprobe/descriptions.h"
#include "runtime/runtime.h"

// Every expected message below begins with this "unpackprobe: " prefix.
const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255, 255};

namespace up = quarnkit::unpackprobe;

namespace {

using namespace std::string_literals;
using up::Description;
using up::DescriptionList;

// Two lowercase digits per byte, high nibble first: the bytes "ab" give "6162".
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// fmt_x32's return is used as the count of characters written, so 12 gives "c" with no padding.
std::string hex_number(std::uint32_t value) {
  char buffer[16];
  return std::string(buffer, quarnkit::fmt_x32(buffer, value));
}

// "offset type value length command chained", type and value in hex, the
// value of a string as its bytes.
std::string render(const Description& d) {
  // Only string kinds render their bytes; "ab" gives 6162, while a numeric kind with value 1
  // renders as "1".
  std::string value = up::kind_of(d.type) == up::kKindString ? hex(d.bytes, d.length)
                                                                               : hex_number(d.number);
  return std::to_string(d.offset) + " " + hex_number(d.type) + " " + value + " " + std::to_string(d.length) +
         " " + std::string(d.command, d.command_length) + " " + std::to_string(d.chained);
}

int memfd_holding(const std::string& content) {
  int fd = memfd_create("descriptions", MFD_CLOEXEC);
  // The loader reads from this descriptor, so it is rewound after the write.
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents_of(int fd) {
  std::string text;
  char buffer[4096];
  // Rewinds because the loader's writes leave the offset at the end.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct Loaded {
  int status;
  std::string messages;
  std::vector<std::string> descriptions;
};

// Loads `content` as the descriptions file named "d".
Loaded load(const std::string& content, DescriptionList* keep = nullptr) {
  DescriptionList list;
  // The loader writes its reports to this descriptor, and they are read back for comparison.
  int messages = memfd_create("messages", MFD_CLOEXEC);
  Loaded loaded;
  loaded.status = up::load_descriptions_from(memfd_holding(content), "d", list, messages);
  loaded.messages = contents_of(messages);
  close(messages);
  // Walks the list through first and next, in load order.
  for (const Description* d = list.first; d != nullptr; d = d->next) loaded.descriptions.push_back(render(*d));
  // With `keep`, the list goes to the caller, who must call release_descriptions, as
  // expect_matches does.
  if (keep != nullptr) {
    *keep = list;
  } else {
    up::release_descriptions(list);
  }
  return loaded;
}

struct LoadCase {
  const char* behaviour;
  std::string content;
  std::string messages;
  std::vector<std::string> descriptions;
  // The load status defaults to 0; only the long-line cases expect -1.
  int status = 0;
};

void expect_loads(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Loaded got = load(c.content);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.messages, c.messages);
    EXPECT_EQ(got.descriptions, c.descriptions);
  }
}

TEST(DescriptionsFile, LinesAndFields) {
  // Five tab-separated fields make a description, rendered as offset, type, value, length, command
  // and chained. A line with too few fields, or one that begins with a tab, is dropped without a
  // message.
  expect_loads({
      {"an empty file", "", "", {}},
      {"comments and blank lines only", "# gzip\n\n#0\tstring\tx\tc\t0\n\n", "", {}},
      {"five fields", "0\tstring\tab\tcmd\t0\n", "", {"0 1 6162 2 cmd 0"}},
      {"runs of tabs are one separator, blanks belong to the field",
       "0\t\t\tstring\t\tab\t\t\tgzip -dc\t\t1\n", "", {"0 1 6162 2 gzip -dc 1"}},
      {"fields separated by blanks only are one field", "0 string ab cmd 0\n", "", {}},
      {"a line beginning with a tab", "\t0\tstring\tab\tcmd\t0\n", "", {}},
      {"a known type lacking the later fields", "0\tstring\tab\n0\tstring\tab\tcmd\n", "", {}},
      {"an offset followed by one tab", "0\t\n", "", {}},
      {"four fields and one trailing tab", "0\tstring\tab\tcmd\t\n", "", {}},
      {"four fields and two trailing tabs: an empty fifth field", "0\tstring\tab\tcmd\t\t\n", "",
       {"0 1 6162 2 cmd 0"}},
      {"six and more fields", "0\tstring\tab\tcmd\t1\textra\tmore\n", "", {"0 1 6162 2 cmd 1"}},
      {"a last line without its newline", "0\tstring\ta\tone\t0\n1\tstring\tb\ttwo\t0", "",
       {"0 1 61 1 one 0", "1 1 62 1 two 0"}},
      {"a # inside a line is ordinary", "0\tstring\t#!\tsh #x\t0\n", "", {"0 1 2321 2 sh #x 0"}},
      {"the command keeps its escapes", "0\tstring\ta\tprintf '\\037'\t0\n", "", {"0 1 61 1 printf '\\037' 0"}},
      {"the order of the file", "9\tbeshort\t1\tb\t0\n3\tstring\ta\ta\t0\n", "", {"9 8002 1 2 b 0", "3 1 61 1 a 0"}},
  });
}

TEST(DescriptionsFile, ReportedLines) {
  // Reports name the file "d" and a 1-based line number that counts comments and blank lines; the
  // status stays 0 and later lines still load.
  expect_loads({
      {"an unknown type, even without the later fields", "0\tstrng\n",
       "unpackprobe: d:1 has an unknown type: strng\n", {}},
      {"type words are case-sensitive", "0\tString\tab\tcmd\t0\n",
       "unpackprobe: d:1 has an unknown type: String\n", {}},
      {"an offset followed by two tabs has an empty type word", "0\t\t\n",
       "unpackprobe: d:1 has an unknown type: \n", {}},
      {"a negative offset", "-1\tshort\t0\tc\t0\n", "unpackprobe: d:1 has an invalid offset: -1\n", {}},
      {"a negative offset beyond the range reads as the limit", "-99999999999999999999\tshort\t0\tc\t0\n",
       "unpackprobe: d:1 has an invalid offset: -9223372036854775808\n", {}},
      {"line numbers count comments and blank lines, loading goes on",
       "# first\n\n0\tbogus\n5\tlong\t1\tc\t0\n-3\tstring\tx\tc\t0\n",
       "unpackprobe: d:3 has an unknown type: bogus\nunpackprobe: d:5 has an invalid offset: -3\n",
       {"5 3 1 4 c 0"}},
  });
}

TEST(DescriptionsFile, MaximumOffset) {
  // The offset plus the value's length must not pass 4096. A short at 4094 ends at 4096 and fits,
  // a long at 4093 would end at 4097, and seven bytes at 4089 end exactly at 4096.
  const std::string exceeds = "unpackprobe: d:1 exceeds maximum offset (4096)\n";
  expect_loads({
      {"short at 4094 fits", "4094\tshort\t1\tc\t0\n", "", {"4094 2 1 2 c 0"}},
      {"short at 4095 does not", "4095\tshort\t1\tc\t0\n", exceeds, {}},
      {"long at 4092 fits", "4092\tbelong\t1\tc\t0\n", "", {"4092 8003 1 4 c 0"}},
      {"long at 4093 does not", "4093\tlelong\t1\tc\t0\n", exceeds, {}},
      {"seven bytes at 4089 fit", "4089\tstring\tabcdefg\tc\t0\n", "", {"4089 1 61626364656667 7 c 0"}},
      {"seven bytes at 4090 do not", "4090\tstring\tabcdefg\tc\t0\n", exceeds, {}},
      {"an offset near the 64-bit limit cannot wrap round", "9223372036854775807\tstring\tab\tc\t0\n", exceeds, {}},
      {"a blank and a lone backslash: two bytes at 4094", "4094\tstring\t \\\tc\t0\n", "", {"4094 1 2000 2 c 0"}},
  });
}

TEST(DescriptionsFile, LongLines) {
  const std::string prefix = "0\tstring\ta\t";
  // The prefix is 11 characters, so the command is 510 - 11 - 2 = 497 characters, and "\t1" brings
  // the line to exactly 510.
  const std::string command(510 - prefix.size() - 2, 'c');
  const std::string fits = prefix + command + "\t1";
  ASSERT_EQ(fits.size(), 510u);
  const std::string too_long = fits + "0";
  // A line that is too long stops loading with status -1: the lines before it are kept and the
  // lines after it are lost. A zero byte makes its line report as too long even when the line is
  // short.
  expect_loads({
      {"510 characters load", fits + "\n", "", {"0 1 61 1 " + command + " 1"}},
      {"510 characters as the last line without newline", fits, "", {"0 1 61 1 " + command + " 1"}},
      {"511 characters fail with their own line number", "#\n0\tshort\t1\tok\t0\n" + too_long + "\n0\tshort\t2\tnever\t0\n",
       "unpackprobe: d:3 is a really long line\n", {"0 2 1 2 ok 0"}, -1},
      {"a zero byte hides the newline", "0\tstring\ta\0b\tc\t0\n0\tstring\tb\tc\t0\n"s + std::string(600, '#'),
       "unpackprobe: d:1 is a really long line\n", {}, -1},
      {"a zero byte in a short last line", "0\tstring\ta\tc\t0\n#x\0y"s,
       "unpackprobe: d:2 is a really long line\n", {"0 1 61 1 c 0"}, -1},
  });
  // Far more lines than one window: nothing is lost at the window's edges.
  std::string many;
  // i % 4000 equals i for every i here, so each offset plus its value stays within 4096; the last
  // value "x2999" renders as 7832393939.
  for (int i = 0; i < 3000; ++i) many += std::to_string(i % 4000) + "\tstring\tx" + std::to_string(i) + "\tc\t0\n";
  Loaded got = load(many);
  ASSERT_EQ(got.descriptions.size(), 3000u);
  EXPECT_EQ(got.descriptions[2999], "2999 1 7832393939 5 c 0");
}

TEST(DescriptionsFile, Values) {
  // An escape's digits are read as octal, with sign and leading blanks, and only the low byte is
  // kept: \1234 is 668, or 0x29c, which gives 9c. \x41 reads no digits, so it gives a zero byte
  // followed by "x41". Out-of-range values read as the limit, whose low bits are all ones.
  expect_loads({
      {"octal escapes", "0\tstring\t\\037\\213\tc\t0\n", "", {"0 1 1f8b 2 c 0"}},
      {"no hexadecimal escapes: a zero byte, then x41", "0\tstring\t\\x41\tc\t0\n", "", {"0 1 00783431 4 c 0"}},
      {"octal escapes without a digit limit", "0\tstring\t\\1234\tc\t0\n", "", {"0 1 9c 1 c 0"}},
      {"the backslash byte", "0\tstring\t\\134\tc\t0\n", "", {"0 1 5c 1 c 0"}},
      {"a backslash at the field's end", "0\tstring\ta\\\tc\t0\n", "", {"0 1 6100 2 c 0"}},
      {"a backslash before a sign without digits", "0\tstring\t\\-z\tc\t0\n", "", {"0 1 002d7a 3 c 0"}},
      {"an escape reads a sign and leading blanks", "0\tstring\t\\-1\\ 101\tc\t0\n", "", {"0 1 ff41 2 c 0"}},
      {"an escape beyond the range reads as the limit", "0\tstring\t\\7777777777777777777777777\tc\t0\n", "",
       {"0 1 ff 1 c 0"}},
      {"zero bytes", "0\tstring\t\\0\\0\tc\t0\n", "", {"0 1 0000 2 c 0"}},
      {"short keeps the low 16 bits", "0\tshort\t0x12345\tc\t0\n", "", {"0 2 2345 2 c 0"}},
      {"a negative short", "0\tleshort\t-1\tc\t0\n", "", {"0 4002 ffff 2 c 0"}},
      {"long keeps the low 32 bits", "0\tlong\t0x1ffffffff\tc\t0\n", "", {"0 3 ffffffff 4 c 0"}},
      {"an octal long", "0\tbelong\t037777777776\tc\t0\n", "", {"0 8003 fffffffe 4 c 0"}},
      {"a value beyond the 64-bit range", "0\tlong\t99999999999999999999\tc\t0\n", "", {"0 3 ffffffff 4 c 0"}},
      {"numbers stop at the first foreign character", "0\tbeshort\t12abc\tc\t0\n", "", {"0 8002 c 2 c 0"}},
  });
}

TEST(DescriptionsFile, Numbers) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // The base comes from the prefix: 0x means hex and a leading 0 means octal, so "08" stops at the
  // 8 and gives 0. Reading stops at the first foreign character, and the result clamps to the
  // int64 range.
  const std::vector<Case> cases = {
      {"0x101", 257}, {"0X1f", 31},  {"010", 8},   {"08", 0},    {"abc", 0},      {"", 0},
      {" \v12", 12},  {"+5", 5},     {"-0x10", -16}, {"0x", 0},  {"0xg", 0},      {"1e3", 1},
      {"- 1", 0},     {"9223372036854775807", INT64_MAX},        {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},          {"-9223372036854775809", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(up::read_number(c.text), c.value);
  }
  // In the chained field, "yes" reads as 0, 2 to the power 32 renders as 0 and -1 stays -1.
  expect_loads({
      {"offsets in every base", "0x101\tstring\ta\tc\t0\n010\tstring\ta\tc\t0\nabc\tstring\ta\tc\t0\n", "",
       {"257 1 61 1 c 0", "8 1 61 1 c 0", "0 1 61 1 c 0"}},
      {"chained: 0x1, yes, 2 to the power 32, -1",
       "0\tstring\ta\tc\t0x1\n0\tstring\ta\tc\tyes\n0\tstring\ta\tc\t0x100000000\n0\tstring\ta\tc\t-1\n", "",
       {"0 1 61 1 c 1", "0 1 61 1 c 0", "0 1 61 1 c 0", "0 1 61 1 c -1"}},
  });
}

// ---- Matching -----------------------------------------------------------

struct MatchCase {
  const char* behaviour;
  std::vector<std::pair<std::size_t, std::string>> head;  // bytes placed at offsets of a zero head
  const char* expected;                                   // command of the match, or nullptr
};

void expect_matches(const std::string& descriptions, const std::vector<MatchCase>& cases) {
  DescriptionList list;
  // The list is kept past load, and an empty message log is required so that a mistyped line
  // cannot silently drop a description.
  Loaded loaded = load(descriptions, &list);
  ASSERT_EQ(loaded.messages, "");
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The head is always kHeadSize zero bytes with the case's bytes placed over them, so untouched
    // offsets read as zero.
    std::vector<unsigned char> head(up::kHeadSize, 0);
    for (const auto& [offset, bytes] : c.head) std::copy(bytes.begin(), bytes.end(), head.begin() + offset);
    const Description* got = up::match_descriptions(list, up::Head(head.data(), head.size()));
    if (c.expected == nullptr) {
      // The streamed message runs only when the check fails, which means got is non-null there.
      EXPECT_EQ(got, nullptr) << got->command;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got->command, c.expected);
    }
  }
  up::release_descriptions(list);
}

TEST(Matching, ByteOrders) {
  for (const char* word : {"beshort", "leshort", "short"}) {
    SCOPED_TRACE(word);
    // The value 0x1f8b matches bytes 1f 8b only as beshort; leshort, and short in the host order,
    // are expected to match 8b 1f, which takes the host to be little-endian.
    expect_matches(std::string("0\t") + word + "\t0x1f8b\t" + word + "\t0\n",
                   {{"bytes 1f 8b", {{0, "\x1f\x8b"}}, std::string(word) == "beshort" ? word : nullptr},
                    {"bytes 8b 1f", {{0, "\x8b\x1f"}}, std::string(word) == "beshort" ? nullptr : word}});
  }
  // Offset 3 is unaligned on purpose. Placing the bytes at 2 instead leaves 02 at offset 3, so no
  // description holds.
  expect_matches("3\tbelong\t0x01020304\tbig\t0\n3\tlelong\t0x01020304\tlittle\t0\n3\tlong\t0x0a0b0c0d\thost\t0\n",
                 {
                     {"big-endian at an unaligned offset", {{3, "\x01\x02\x03\x04"}}, "big"},
                     {"little-endian at an unaligned offset", {{3, "\x04\x03\x02\x01"}}, "little"},
                     {"long reads the host order", {{3, "\x0d\x0c\x0b\x0a"}}, "host"},
                     {"one byte off", {{2, "\x01\x02\x03\x04"}}, nullptr},
                 });
}

TEST(Matching, Strings) {
  // Descriptions are tried in file order and the first that holds wins. The zero-filled head makes
  // "zeros at 100" hold for a file of two bytes.
  expect_matches(
      "0\tstring\t\\037\\213\tgzip\t1\n"
      "0\tstring\t\\037\tany 1f\t0\n"
      "100\tstring\t\\0\\0\tzeros at 100\t0\n",
      {
          {"the first of two matching descriptions wins", {{0, "\x1f\x8b"}}, "gzip"},
          {"a later description when the first fails", {{0, "\x1f\x9d"}}, "any 1f"},
          {"a test beyond a short file's end matches zero bytes", {{0, "AB"}, {101, std::string(1, '\0')}},
           "zeros at 100"},
          {"nothing holds", {{100, "x"}}, nullptr},
      });
  // "a\0b" covers offsets 4093 to 4095, the head's last byte, and all three bytes, including the
  // zero, are compared.
  expect_matches("4093\tstring\ta\\0b\tembedded zero\t0\n4095\tstring\tb\tlast byte\t0\n",
                 {
                     {"every byte of a string with a zero byte", {{4093, "a"}, {4095, "b"}}, "embedded zero"},
                     {"the zero byte does not end the comparison", {{4093, "a"}, {4095, "c"}}, nullptr},
                     {"the head's last byte", {{4095, "b"}}, "last byte"},
                 });
  // An empty file loads an empty list, and matching it returns nullptr.
  expect_matches("", {{"an empty list matches nothing", {}, nullptr}});
}

}  // namespace
