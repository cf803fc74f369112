// SPDX-License-Identifier: ISC
// The broker's pure parts: the account-file line parser and its index, the
// request decoder fed in pieces, and the numbers of -c, -u and -g.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "programs/namebroker/account_db.h"
#include "programs/namebroker/id_argument.h"
#include "programs/namebroker/request.h"

namespace {

namespace nb = quarnkit::namebroker;
using nb::AccountFormat;

// One parser expectation. When `name` is nullopt the line must be rejected, and `id` is checked
// only for accepted lines.
struct LineCase {
  const char* behaviour;
  AccountFormat format;
  std::string line;
  std::optional<std::string> name;  // nullopt: the line is skipped
  std::uint32_t id = 0;
};

TEST(AccountLine, FieldsNumbersAndMalformedLines) {
  const auto passwd = AccountFormat::passwd;
  const auto group = AccountFormat::group;
  // These answers are the ones account_libc_test checks against the C library. For example,
  // -18446744073709551615 read as an unsigned 64-bit number wraps to 2^64 - 18446744073709551615 =
  // 1, which is accepted, while 4294967296 exceeds 32 bits and drops the line.
  const std::vector<LineCase> cases = {
      {"a full passwd line", passwd, "alice:x:1000:100:Alice A.:/home/alice:/bin/sh", "alice", 1000},
      {"empty optional fields", passwd, "daemon::1:1:::", "daemon", 1},
      {"the shell takes the rest, colons included", passwd, "odd:x:7:7:g:/h:/bin/sh:extra", "odd", 7},
      {"the largest 32-bit id", passwd, "top:x:4294967295:0:::", "top", 4294967295u},
      {"a group line", group, "staff:x:50:alice,bob", "staff", 50},
      {"a group without members", group, "empty:x:51:", "empty", 51},
      {"group members may hold colons", group, "g:x:52:a:b", "g", 52},
      {"white space before the name is skipped", passwd, " \t\r lead:x:1501:100:::", "lead", 1501},
      {"blanks within a name stay", passwd, "spaced name:x:3:3:::", "spaced name", 3},
      {"a passwd line ending after its gid", passwd, "four:x:1502:100", "four", 1502},
      {"a group line ending after its gid", group, "staff:x:50", "staff", 50},
      {"an empty name is a name", passwd, ":x:0:0:::", "", 0},
      {"an id as strtoul reads it: blanks and a sign", passwd, "alice:x: +1504:100:::", "alice", 1504},
      {"leading zeros without end", passwd, "z:x:00000000000000000000001:0:::", "z", 1},
      {"minus zero", group, "g:x:-0:", "g", 0},
      {"a minus wraps round 2^64 into range", passwd, "w:x:-18446744073709551615:0:::", "w", 1},
      {"a carriage return after the shell", passwd, "crlf:x:1511:1:/h:/bin/sh\r", "crlf", 1511},
      {"a NUL ends the line", passwd, std::string("nul:x:16:1\0:::", 14), "nul", 16},
      {"white space before a NUL-cut line doubles its end", group, std::string("  c:x:12\0", 9), "c", 1212},
      {"passwd ending after its uid", passwd, "three:x:1503", std::nullopt},
      {"a group line without its gid", group, "staff:x", std::nullopt},
      {"no colon at all", passwd, "alice", std::nullopt},
      {"the empty line", passwd, "", std::nullopt},
      {"blanks alone", group, " \t ", std::nullopt},
      {"a comment", passwd, "#alice:x:1000:100:::", std::nullopt},
      {"a comment after blanks", passwd, "  #alice:x:1000:100:::", std::nullopt},
      {"a NUL before anything", passwd, std::string("\0a:x:1:1:::", 11), std::nullopt},
      {"a \"-\" entry", passwd, "-minus:x:1508:1:::", std::nullopt},
      {"a \"+\" entry", group, "+plus:x:1:", std::nullopt},
      {"a compat entry without an id", passwd, "+::::::", std::nullopt},
      {"an empty id", passwd, "alice:x::100:::", std::nullopt},
      {"a non-numeric id", passwd, "alice:x:10a0:100:::", std::nullopt},
      {"a blank after the id", group, "staff:x:50 :", std::nullopt},
      {"a carriage return after a group's gid", group, "g7:x:106\r", std::nullopt},
      {"a hexadecimal id", passwd, "hex:x:0x10:1:::", std::nullopt},
      {"minus one", passwd, "alice:x:-1:100:::", std::nullopt},
      {"an id beyond 32 bits", passwd, "big:x:4294967296:0:::", std::nullopt},
      {"an id beyond 64 bits", passwd, "huge:x:99999999999999999999:0:::", std::nullopt},
      {"a non-numeric gid in passwd", passwd, "alice:x:1000:users:::", std::nullopt},
  };
  // SCOPED_TRACE attaches the behaviour text to any failure. A wrong accept or reject is an
  // ASSERT, which ends the whole test, since the name and id of a missing entry cannot be
  // compared.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::optional<nb::AccountEntry> got = nb::parse_account_line(c.line, c.format);
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name);
    EXPECT_EQ(got->id, c.id);
  }
}

// The first line of a name wins (alice gets 1000, not 2000). A broken line is skipped without
// hiding later lines (bob gets 1001 after the non-numeric one). A last line without its line feed
// is still read, so there are four distinct names.
TEST(AccountIndex, FirstEntryWinsAndBrokenLinesAreSkipped) {
  const std::string text =
      "root:x:0:0:root:/root:/bin/sh\n"
      "garbage without colons\n"
      "alice:x:1000:1000::/home/alice:/bin/sh\n"
      "alice:x:2000:2000::/home/alice2:/bin/sh\n"
      "bob:x:notanumber:1::/:/bin/sh\n"
      "\n"
      "bob:x:1001:1001::/:/bin/sh\n"
      "carol:x:1002:1002::/:/bin/sh";  // no line feed at the end
  nb::AccountIndex index;
  // The result of build is not checked here; the lookups below show its effect.
  index.build(text, AccountFormat::passwd);
  EXPECT_EQ(index.find("root"), 0u);
  EXPECT_EQ(index.find("alice"), 1000u);
  EXPECT_EQ(index.find("bob"), 1001u);
  EXPECT_EQ(index.find("carol"), 1002u);
  EXPECT_EQ(index.find("alic"), std::nullopt);
  EXPECT_EQ(index.find(""), std::nullopt);
  EXPECT_EQ(index.size(), 4u);

  // Building again replaces the earlier contents, and an empty text leaves no names.
  index.build("", AccountFormat::passwd);
  EXPECT_EQ(index.find("root"), std::nullopt);
}

// Enough names that searches run into each other and wrap round the end
// of the table: every name is found with the id of its first line, and
// names that differ only slightly from a present one are not.
TEST(AccountIndex, LargeFileFindsEveryNameAndNoOther) {
  std::string text;
  constexpr std::uint32_t kUsers = 5000;
  // There are 5000 first lines, then one later line for every seventh name (u0, u7, ..., u4998),
  // 715 in all, with ids k + 5000. None of those should win, so the size stays 5000.
  for (std::uint32_t k = 0; k < kUsers; ++k)
    text += "u" + std::to_string(k) + ":x:" + std::to_string(k) + ":100::/:/bin/sh\n";
  for (std::uint32_t k = 0; k < kUsers; k += 7)  // later duplicates lose
    text += "u" + std::to_string(k) + ":x:" + std::to_string(k + kUsers) + ":100::/:/bin/sh\n";
  nb::AccountIndex index;
  index.build(text, AccountFormat::passwd);
  EXPECT_EQ(index.size(), kUsers);
  for (std::uint32_t k = 0; k < kUsers; ++k) {
    std::string name = "u" + std::to_string(k);
    ASSERT_EQ(index.find(name), k) << name;
    // These are near misses: one character appended, or the first character changed.
    ASSERT_EQ(index.find(name + "x"), std::nullopt) << name;
    ASSERT_EQ(index.find("v" + name.substr(1)), std::nullopt) << name;
  }
}

// The length prefix is the raw bytes of a uint32_t in host order; on a little-endian machine, 5
// becomes 05 00 00 00.
std::string length_bytes(std::uint32_t length) {
  return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

// A request arrives in pieces on a pipe: every proper prefix of a request
// must ask for more, and the whole request must decode as if it had come at
// once.
TEST(RequestDecoder, PiecesDecodeLikeTheWhole) {
  // The requests are a lookup by name, one with an empty name, a name holding a NUL, a close with
  // its one byte, and a name of the greatest accepted length.
  const std::vector<std::string> requests = {
      "P" + length_bytes(5) + "alice",
      "G" + length_bytes(0),
      "P" + length_bytes(7) + std::string("ab\0cdef", 7),
      "C" + std::string("p"),
      "P" + length_bytes(nb::kLongestName) + std::string(nb::kLongestName, 'n'),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 12));
    // The trailing "..." checks that decoding stops at the end of the request: `consumed` must
    // exclude those bytes.
    const std::string stream = request + "...";
    nb::Request whole = nb::decode_request(stream, false);
    ASSERT_NE(whole.kind, nb::RequestKind::incomplete);
    EXPECT_EQ(whole.consumed, request.size());
    // With more input still possible (false), every cut from 0 to size - 1 must ask for more.
    for (std::size_t cut = 0; cut < request.size(); ++cut)
      ASSERT_EQ(nb::decode_request(stream.substr(0, cut), false).kind, nb::RequestKind::incomplete) << cut;
  }
}

TEST(RequestDecoder, EndOfInputInsideARequest) {
  struct Case {
    const char* behaviour;
    std::string bytes;
    nb::RequestKind kind;
    std::size_t consumed;
    bool cut_short;
  };
  // At end of input (true): nothing left is end_of_input. A cut header is unanswered, with
  // `consumed` counting the bytes taken. A name cut inside stays a user lookup flagged as cut
  // short, with 1 + 4 + 3 = 8 bytes consumed.
  const std::vector<Case> cases = {
      {"nothing left", "", nb::RequestKind::end_of_input, 0, false},
      {"inside the length", std::string("P\x05\x00", 3), nb::RequestKind::unanswered, 3, false},
      {"right after the command", "G", nb::RequestKind::unanswered, 1, false},
      {"inside the name", "P" + length_bytes(5) + "ali", nb::RequestKind::user_lookup, 8, true},
      {"a close without its byte", "C", nb::RequestKind::close_database, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    nb::Request got = nb::decode_request(c.bytes, true);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.consumed, c.consumed);
    EXPECT_EQ(got.name_cut_short, c.cut_short);
  }
}

// Read as atoi reads them, but a text without digits (atoi's 0, root) and
// a number no 32-bit id holds are refused.
TEST(IdArgument, ReadLikeAtoiWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // Leading white space and one sign are accepted, and reading stops at the first non-digit, so
  // "0x10" gives 0. Values from 2^31 to 2^32 - 1 wrap into 32 bits: 3000000000 gives -1294967296,
  // and 4294967295 gives -1. Text without a digit, or beyond 32 bits in either direction, is
  // refused.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1000", 1000},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},
      {" 12", 12},
      {"\t\n12", 12},
      {"12 ", 12},
      {"12abc", 12},
      {"1000x", 1000},
      {"0x10", 0},
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"3000000000", static_cast<std::int32_t>(3000000000u)},
      {"4294967295", -1},
      {"-2147483648", INT32_MIN},
      {"4294967296", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The sentinel 12345 shows that a refused text leaves the output untouched.
    std::int32_t id = 12345;
    EXPECT_EQ(nb::parse_id_argument(c.text, &id), c.value ? 0 : -1);
    EXPECT_EQ(id, c.value.value_or(12345));
  }
}

}  // namespace
