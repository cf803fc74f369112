// SPDX-License-Identifier: ISC
// The command's private mount namespace: the scenario's bind mounts, the
// mount points ctxsim makes for them on the host, and their removal once
// the command's tree is gone.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/mounts.h: for the program ctxsim alone"
#endif

#include <string>
#include <vector>

#include "runtime/owned_fd.h"
#include "ctxsim/scenario.h"

namespace ctxsim {

// What the command's side sends the supervisor before its listener, one
// message each: an entry it made on the way to a mount point (the directory
// that holds it, and its kind and name; the directory's descriptor finds the
// entry again even when a later bind hides its path), and each mount point,
// locked (see lock_mount_point in mounts.cc).
inline constexpr char kMadeDirectory = 'd';
inline constexpr char kMadeFile = 'f';
inline constexpr char kMountPointMade = 'M';
inline constexpr char kMountPointFound = 'm';

// On the command's side of the fork: a private mount namespace with the
// binds made in order, so a mount point may lie inside an earlier bind.
// What it makes and locks is reported on `socket`. Ends the process with a
// report on failure.
void set_up_binds(const std::vector<Bind>& binds, int socket);

// One report of set_up_binds, in the order they came.
struct MadeEntry {
  quarnkit::OwnedFd fd;  // the directory that holds the entry, or the mount point
  char kind = kMadeDirectory;
  std::string name;
};

// Removes the made entries, the deepest first, once the command's tree is
// gone and with it our own use of them. Only what is still empty goes: a
// directory with something in it, or a file that was written, stays. A
// mount point another ctxsim still uses is waited for, or, unless `wait`,
// left with the rest of `made` and false returned.
bool remove_made(std::vector<MadeEntry>& made, bool wait);

}  // namespace ctxsim
