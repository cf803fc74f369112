// SPDX-License-Identifier: ISC
// The C library's own getpwnam and getgrnam over account text of the
// caller's choosing: what the broker's reader must answer alike. A child
// process in a mount namespace of its own has scratch files bound over
// /etc/passwd and /etc/group, and an /etc/nsswitch.conf that names the files
// alone (so no other service answers); it rewrites the files in place for
// each question and looks the names up. Needs root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/namebroker/account_db.h"

namespace quarnkit::namebroker::testing {

class LibcAccounts {
 public:
  LibcAccounts() = default;
  LibcAccounts(const LibcAccounts&) = delete;
  LibcAccounts& operator=(const LibcAccounts&) = delete;
  ~LibcAccounts();

  // Starts the child. -1 with errno set where the machine gives no private
  // mount namespace (not root); the lookups then cannot be had.
  int start();

  // The C library's answer for each name (no NUL in any) with `text` as the
  // whole file of `format`: the uid or gid, or nullopt when not found.
  std::vector<std::optional<std::uint32_t>> lookup(AccountFormat format, std::string_view text,
                                                   const std::vector<std::string>& names);

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string dir_;
};

// Every name an account text could be read as, without NUL: the text before
// each line's first colon, with and without the white space before it, and
// a few names of no line ("", "+alice", "carol" ...).
std::vector<std::string> candidate_names(std::string_view text);

}  // namespace quarnkit::namebroker::testing
