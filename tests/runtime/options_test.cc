// SPDX-License-Identifier: ISC
// The option reader: getopt_long's rules without reordering, and its
// complaints, on argument tables.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/cmdline.h"

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

// The prefix tests depend on this table. "--t" matches timeout and terminate, and "--c" matches
// ctx, cap and color. "--x" and "--st" each match one name. Adding an entry can make a unique
// prefix ambiguous. Two long names share the code 'x'.
constexpr LongOption kOptions[] = {
    {"timeout", ArgumentRule::required, 't'},
    {"terminate", ArgumentRule::none, 'T'},
    {"status-fd", ArgumentRule::required, 's'},
    {"help", ArgumentRule::none, 'h'},
    {"xid", ArgumentRule::required, 'x'},
    {"ctx", ArgumentRule::required, 'x'},
    {"cap", ArgumentRule::required, 'c'},
    {"color", ArgumentRule::optional, 'o'},
};

struct Scan {
  std::string trace;  // code[=argument] per option, then "|" and the operands
  // Everything the reader wrote to standard error during the scan.
  std::string err;
};

// Runs the reader over `args` (argv[0] is "prog") with standard error
// redirected to a file, so its complaints can be compared.
Scan scan(std::vector<std::string> args, const char* short_options = "vn:") {
  // argv[0] names the program in each complaint, as in "prog: unrecognized option".
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The null entry ends argv, as it does for main.
  argv.push_back(nullptr);

  char path[] = "/tmp/quarnkit-options.XXXXXX";
  int file = mkstemp(path);
  // Unlinking at once means the file disappears when its descriptor is closed.
  unlink(path);
  int saved = dup(2);
  // Standard error is saved first so it can be restored after the scan.
  dup2(file, 2);

  Scan result;
  quarnkit::OptionScan s(static_cast<int>(args.size()), argv.data());
  for (;;) {
    int code = quarnkit::next_option(s, short_options, kOptions);
    // An error comes back as '?' and the scan goes on. Only kOptionsDone ends the loop.
    if (code == quarnkit::kOptionsDone) break;
    result.trace += static_cast<char>(code);
    // The argument is null for options given without one, so it is shown only when present.
    if (s.argument != nullptr) result.trace += std::string("=") + s.argument;
    result.trace += ' ';
  }
  result.trace += "|";
  // The reader stops at the first operand without reordering, so s.index marks where the operands
  // start.
  for (int i = s.index; i < static_cast<int>(args.size()); ++i) result.trace += " " + args[i];

  // Standard error is restored before reading, so gtest's own output goes to the real stream.
  dup2(saved, 2);
  close(saved);
  // The redirected writes left the offset at the end, so the file is rewound to read it.
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(file, buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(n));
  close(file);
  return result;
}

struct Case {
  std::vector<std::string> args;
  std::string trace;
  std::string err;
};

TEST(OptionReader, FollowsGetoptLongButNeverReorders) {
  // "--" is consumed and ends the options, while a lone "-" is an operand. An optional argument
  // must be attached with '=', so in "--color x" the x is an operand. "-vn3" bundles -v with -n's
  // argument 3.
  const Case cases[] = {
      {{}, "|", ""},
      {{"--timeout", "5", "42"}, "t=5 | 42", ""},
      {{"--timeout=5", "--terminate", "42"}, "t=5 T | 42", ""},
      {{"--t=5"}, "?", "prog: option '--t=5' is ambiguous; possibilities: '--timeout' '--terminate'\n"},
      {{"--timeo", "7"}, "t=7 |", ""},
      {{"--st", "3", "x"}, "s=3 | x", ""},
      {{"42", "--timeout", "5"}, "| 42 --timeout 5", ""},
      {{"--", "-5"}, "| -5", ""},
      {{"-", "--help"}, "| - --help", ""},
      {{"--x", "1", "--c", "2"}, "x=1 ?", "prog: option '--c' is ambiguous; possibilities: '--ctx' '--cap' '--color'\n"},
      {{"--bogus", "1"}, "? | 1", "prog: unrecognized option '--bogus'\n"},
      {{"--help=yes"}, "? |", "prog: option '--help' doesn't allow an argument\n"},
      {{"--timeout"}, "? |", "prog: option '--timeout' requires an argument\n"},
      {{"--color", "x"}, "o | x", ""},
      {{"--color=red"}, "o=red |", ""},
      {{"-vn3", "-n", "4", "a"}, "v n=3 n=4 | a", ""},
      {{"-vq"}, "v ? |", "prog: invalid option -- 'q'\n"},
      {{"-n"}, "? |", "prog: option requires an argument -- 'n'\n"},
  };
  for (const Case& c : cases) {
    Scan got = scan(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // An error stops the test's loop only when the caller stops; compare the
    // prefix the case describes.
    EXPECT_EQ(got.trace.substr(0, c.trace.size()), c.trace) << shown;
    EXPECT_EQ(got.err, c.err) << shown;
  }
}

TEST(OptionReader, NamesAndPaths) {
  EXPECT_EQ(quarnkit::last_path_component("/usr/sbin/endwatch"), "endwatch");
  EXPECT_EQ(quarnkit::last_path_component("dir/prog///"), "prog");
  EXPECT_EQ(quarnkit::last_path_component("prog"), "prog");
  // A path made only of slashes reduces to "/".
  EXPECT_EQ(quarnkit::last_path_component("///"), "/");
  EXPECT_EQ(quarnkit::last_path_component(""), "");
  char* none[] = {nullptr};
  // With argc 0 the given fallback name is used.
  EXPECT_EQ(quarnkit::invocation_name(0, none, "fixed"), "fixed");
}

}  // namespace
