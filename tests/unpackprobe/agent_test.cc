// SPDX-License-Identifier: ISC
// unpackprobe-agent runs its one argument as a shell command line on its
// standard input and output.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/cli_case.h"

namespace {

// Expected --help text for a given argv[0]; it goes through with_build_settings before it is
// compared.
std::string help_for(const std::string& argv0) {
  return quarnkit::testing::with_build_settings(
      "Usage: " + argv0 +
      " <command>\n"
      "\n"
      "Runs <command> with the shell, on this program's standard input and\n"
      "output. unpackprobe starts it to decode a wrapper format.\n"
      "\n"
      "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
}

TEST(UnpackprobeAgent, CommandLines) {
  const std::string usage = "unpackprobe-agent: expected exactly one command; try '--help' for more information\n";
  // The shared startup cases, with usage errors expected to exit with status 255.
  quarnkit::testing::expect_cli_cases(
      "unpackprobe-agent", quarnkit::testing::startup_cases(
                               {"unpackprobe-agent", help_for, "decodes a file for unpackprobe", usage, 255}));
  // The sixth field, where it is present, is fed to standard input: "aaa" through tr a b and then
  // tr b c comes out as "ccc". "--help x" is two arguments, so it gets the usage error and not the
  // help.
  quarnkit::testing::expect_cli_cases("unpackprobe-agent", {
      {"two arguments", {"unpackprobe-agent", "gzip", "-dc"}, "", usage, 255},
      {"--help counts only as the one argument", {"unpackprobe-agent", "--help", "x"}, "", usage, 255},
      {"a pipeline on standard input and output", {"unpackprobe-agent", "tr a b | tr b c"}, "ccc", "", 0, "aaa"},
      {"the command text is one shell command line", {"unpackprobe-agent", "printf '%s|' one 'two three'"},
       "one|two three|", "", 0},
      {"the shell's status is the agent's", {"unpackprobe-agent", "cat; exit 3"}, "x", "", 3, "x"},
      {"a decompressor", {"unpackprobe-agent", "gzip -dc"}, "hi\n", "", 0,
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\xe4\x02\x00\x7a\x7a\x6f\xed\x03\x00\x00\x00", 23)},
  });
}

}  // namespace
