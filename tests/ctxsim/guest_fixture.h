// SPDX-License-Identifier: ISC
// Real guests on ctxsim's cgroup backend, for the tests that run the suite
// through shell scripts: a cgroup root of the test's own, the script runner
// that hands the programs' paths to a script, and what the scripts need.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/simulator.h"

namespace quarnkit::testing::guests {

std::string read_text(const std::string& path);

// The cgroup2 mount point, or "" where the machine has none.
std::string cgroup2_mount();

// A cgroup root for one test, below the hierarchy's top. Whatever is left
// in it at the end is killed and removed, with the lock file ctxsim made
// for it.
class CgroupRoot {
 public:
  CgroupRoot();
  ~CgroupRoot();
  CgroupRoot(const CgroupRoot&) = delete;
  CgroupRoot& operator=(const CgroupRoot&) = delete;
  const std::string& path() const { return path_; }
  // Whether the contexts' directories go: the last ctxsim of a tree may be
  // a detached copy that removes them a moment after the test's commands
  // have ended. False when one is still there after a time far beyond any
  // machine's delay.
  bool empty_of_contexts() const;

 private:
  std::vector<std::string> subdirectories() const;
  std::string path_;
};

#define REQUIRE_CGROUP2(root)                                                                     \
  REQUIRE_SIM();                                                                                  \
  if (geteuid() != 0) GTEST_SKIP() << "the cgroup backend needs root";                           \
  if ((root).path().empty()) GTEST_SKIP() << "this machine has no cgroup v2 hierarchy (cgroup2)"

// The text as one word of a shell script within single quotes.
std::string in_single_quotes(const std::string& text);

std::string bin(const std::string& name);
std::string probe();

// /bin/sh -c SCRIPT with the programs (S ctxsim, P the probe, ENDWATCH and
// the others by their names), the root (R) and the scratch directory (D)
// in its environment.
RunOutcome run_script(const std::string& script, const std::string& root, const std::string& dir);

// Whether the process whose pid is in the file ends (a kill is delivered
// after the killer has returned); false when it still lives after a time
// far beyond any machine's delay.
bool ends(const std::string& pid_file);

}  // namespace quarnkit::testing::guests
