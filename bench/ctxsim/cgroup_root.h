// SPDX-License-Identifier: ISC
// The cgroup directory a ctxsim figure keeps its contexts in: made as a
// cgroup2 directory, or the rows that need it are left unmeasured.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgroupkit/cgroup.h"

namespace ctxsim_bench {

// Whether `root` can be had; `rows` names what goes unmeasured without it.
inline bool cgroup_root_usable(const std::string& root, const char* rows) {
  if (root.empty()) {
    std::fprintf(stderr, "ctxsim bench: no cgroup2 hierarchy: %s are not measured\n", rows);
    return false;
  }
  cgroupkit::Root opened;
  if (cgroupkit::open_root(root, opened) != 0) {
    std::fprintf(stderr, "ctxsim bench: cannot make the cgroup directory %s (%s): %s are not measured\n",
                 root.c_str(), std::strerror(errno), rows);
    return false;
  }
  return true;  // its descriptor closes with it
}

}  // namespace ctxsim_bench
