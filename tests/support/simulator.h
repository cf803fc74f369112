// Whether the context simulator can run on this kernel, for tests that need it.
#pragma once

#include <gtest/gtest.h>

namespace quarnkit::testing {

// Whether this kernel lets a process install a seccomp filter with a
// listener, the one thing the simulator cannot do without.
bool sim_available();

}  // namespace quarnkit::testing

// Skips the calling test, with the reason, where the simulator cannot run.
#define REQUIRE_SIM()                                                                            \
  if (!quarnkit::testing::sim_available())                                                      \
  GTEST_SKIP() << "seccomp user notification is not available on this kernel, so the context " \
                  "simulator cannot run here"
