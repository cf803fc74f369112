// SPDX-License-Identifier: ISC
// The broker's account reader against the C library's getpwnam and getgrnam
// over the very same files: generated lines of every shape the files can
// hold (blanks, signs, missing and extra fields, comments, "+" and "-"
// names, NULs, long lines, CRLF endings), and each name they could be read
// as, must get the same answer from both.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "programs/namebroker/account_db.h"
#include "tests/namebroker/libc_accounts.h"

namespace {

namespace nb = quarnkit::namebroker;
using nb::AccountFormat;

// Pieces the lines are made of, each chosen at random.
const std::vector<std::string> kLeading = {"", "", "", " ", "  ", "\t", "\r", "\v", "\f", " \t "};
const std::vector<std::string> kNames = {"alice", "bob", "a", "", "x y", "c#d", "alice\r", "+alice", "-alice",
                                         "#alice", "+", "-", "b\tc"};
const std::vector<std::string> kPasswords = {"x", "", "*", "x x", "::"};
const std::vector<std::string> kNumbers = {
    "1000", "0", "7", " 5", "+7", "-0", "-1", "\t9", "\v3", "007", "00000000000000000000001", "4294967295",
    "4294967296", "99999999999999999999", "-18446744073709551615", "-18446744069414584321", "+-1", "",
    "12a", "0x10", "1 ", " ", "+", "-", "1e3"};
const std::vector<std::string> kTails = {"",  ":", ":gecos:/home:/bin/sh", ":a:b:c:d:e:f", "\r", ":g:/h:/bin/sh\r",
                                         " ", ",", ":alice,bob", ":" + std::string(3000, 'g')};

std::string any(std::mt19937& random, const std::vector<std::string>& pieces) {
  return pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
}

std::string any_line(std::mt19937& random, AccountFormat format) {
  std::string line = any(random, kLeading) + any(random, kNames) + ":" + any(random, kPasswords) + ":" +
                     any(random, kNumbers);
  if (format == AccountFormat::passwd) line += ":" + any(random, kNumbers);
  line += any(random, kTails);
  std::uniform_int_distribution<int> percent(0, 99);
  // Cut short (missing fields), or a NUL somewhere in it.
  if (percent(random) < 15) line.resize(std::uniform_int_distribution<std::size_t>(0, line.size())(random));
  if (percent(random) < 8)
    line.insert(std::uniform_int_distribution<std::size_t>(0, line.size())(random), 1, '\0');
  return line;
}

void expect_same_answers(nb::testing::LibcAccounts& libc, AccountFormat format, const std::string& text) {
  std::vector<std::string> names = nb::testing::candidate_names(text);
  std::vector<std::optional<std::uint32_t>> expected = libc.lookup(format, text, names);
  nb::AccountIndex index;
  ASSERT_EQ(index.build(text, format), 0);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(index.find(names[i]), expected[i])
        << (format == AccountFormat::passwd ? "passwd" : "group") << " name '" << names[i] << "' in:\n"
        << text;
}

TEST(AccountLines, ReadAsTheCLibraryReadsThem) {
  nb::testing::LibcAccounts libc;
  ASSERT_EQ(libc.start(), 0) << "a private mount namespace needs root: " << std::strerror(errno);
  // The shapes met in real files and reported against the reader.
  const std::vector<std::string> passwd_files = {
      "  lead:x:1501:100:g:/h:/bin/sh\n",
      "four:x:1502:100\n",
      "three:x:1503\n",
      "blank:x: 1504:1:::\nplus:x:+1505:1:::\n",
      "-minus:x:1508:1:::\nminus:x:1509:1:::\n",
      ":x:1510:1:::\n",
      "crlf:x:1511:1:/h:/bin/sh\r\ncrlf2:x:1512:1\r\n",
      "nul:x:30\0:1:::\nnul2:x:31:1\0:::\n"
      "\0hidden:x:32:1:::\n",
      "long:x:33:1:" + std::string(200000, 'g') + ":/h:/bin/sh\nafter:x:34:1:::\n",
      "dup:x:1:1:::\n  dup:x:2:2:::\n",
      "  #c:x:1:1:::\nc:x:2:2:::",
  };
  const std::vector<std::string> group_files = {
      "g1:x:100:a,b\n  g2:x:101\ng3:x:102:\n",
      "g4:x: 103:\ng5:x:+104:\n-g6:x:105:\n",
      "g7:x:106\r\ng8:x:107:\r\n",
      ":x:108:\ng9:x:-0\ng10:x\ng11\n",
      "big:x:6:" + std::string(100000, 'm') + "\nafter:x:7:\n",
  };
  for (const std::string& text : passwd_files) expect_same_answers(libc, AccountFormat::passwd, text);
  for (const std::string& text : group_files) expect_same_answers(libc, AccountFormat::group, text);

  std::mt19937 random(29);
  for (int file = 0; file < 400; ++file) {
    AccountFormat format = file % 2 == 0 ? AccountFormat::passwd : AccountFormat::group;
    std::string text;
    int lines = std::uniform_int_distribution<int>(1, 12)(random);
    for (int k = 0; k < lines; ++k) text += any_line(random, format) + (k % 5 == 4 ? "\r\n" : "\n");
    if (file % 3 == 0) text.pop_back();  // a last line without its line feed
    expect_same_answers(libc, format, text);
  }
}

}  // namespace
