// SPDX-License-Identifier: ISC
// The start-up helpers: which leading words a program without an option
// parser answers or steps over, and the statuses the helpers end with. Each
// case runs in a child, since answering ends the process.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/startup.h"

// Fatal and usage statuses apart, so a test can tell which one ended a run.
const quarnkit::ProgramIdentity quarnkit::kProgram{"startup_test: ", 3, 4};

namespace {

using quarnkit::LeadingArgument;

constexpr quarnkit::ProgramTexts kTexts{"prog", "tests the start", {"Usage: ", " <x>\n"}};
constexpr int kReturned = 100;  // child statuses from here on carry a returned value

struct ChildRun {
  int status;       // the child's exit status
  std::string out;  // what it wrote on standard output
};

// Runs `body` with standard output going to a memory file; a value it
// returns comes back as kReturned plus the value.
ChildRun in_child(const std::function<int()>& body) {
  int out = memfd_create("out", 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out, 1);
    _exit(kReturned + body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::string text(4096, '\0');
  ssize_t got = pread(out, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  close(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

ChildRun leading(LeadingArgument rule, std::vector<std::string> args) {
  return in_child([&] {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return quarnkit::leading_operand(static_cast<int>(args.size()), argv.data(), rule, kTexts);
  });
}

TEST(LeadingOperand, AnswersOrStepsOverOnlyTheFirstWord) {
  const std::string help = std::string("Usage: prog <x>\nPlease report bugs to ");
  struct Case {
    const char* behaviour;
    LeadingArgument rule;
    std::vector<std::string> args;
    int status;  // kReturned + the first operand's index, or 0 after an answer
    bool helped;
  };
  constexpr auto first = LeadingArgument::help_or_separator_first;
  constexpr auto sole = LeadingArgument::help_when_sole;
  const Case cases[] = {
      {"no arguments", first, {"prog"}, kReturned + 1, false},
      {"help whatever follows", first, {"prog", "--help", "x"}, 0, true},
      {"help after -- is an operand", first, {"prog", "--", "--help"}, kReturned + 2, false},
      {"only one -- is stepped over", first, {"prog", "--", "--", "x"}, kReturned + 2, false},
      {"help as a later argument is an operand", first, {"prog", "x", "--help"}, kReturned + 1, false},
      {"a prefix of --help is an operand", first, {"prog", "--he"}, kReturned + 1, false},
      {"help when sole", sole, {"prog", "--help"}, 0, true},
      {"help with more arguments is an operand", sole, {"prog", "--help", "x"}, kReturned + 1, false},
      {"-- is an operand where help must be sole", sole, {"prog", "--", "x"}, kReturned + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ChildRun run = leading(c.rule, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.starts_with(help), c.helped) << run.out;
    if (!c.helped) {
      EXPECT_EQ(run.out, "");
    }
  }
  ChildRun version = leading(first, {"prog", "--version", "x"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("prog -- tests the start\nThis program is part of quarnkit ")) << version.out;
}

TEST(ProgramOptions, ABadOptionAndAUsageErrorEndWithTheUsageStatus) {
  constexpr quarnkit::LongOption kOptions[] = {quarnkit::kHelpOption, quarnkit::kVersionOption};
  ChildRun bad_option = in_child([&] {
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("--bogus"), nullptr};
    quarnkit::ProgramOptions scan(2, argv, kTexts, "+", kOptions);
    for (int code : scan) {
      if (code == quarnkit::kOptionError) scan.end_with_try_help();
    }
    return 0;
  });
  EXPECT_EQ(bad_option.status, 4);
  ChildRun usage_error = in_child([]() -> int { quarnkit::end_with_usage_error({"no operand"}); });
  EXPECT_EQ(usage_error.status, 4);
}

}  // namespace
