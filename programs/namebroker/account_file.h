// One of the guest's account files, parsed once and kept in memory, and read
// again whenever the file on disk is no longer the one that was parsed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "programs/namebroker/account_db.h"

namespace quarnkit::namebroker {

class AccountFile {
 public:
  AccountFile(const char* path, AccountFormat format) : path_(path), format_(format) {}

  // The id of the first entry with this name in the file as it is now.
  std::optional<std::uint32_t> find(std::string_view name);
  // Drops what was read; the next lookup reads the file again.
  void forget() { loaded_ = false; }

 private:
  // What identifies one state of the file: a rewrite in place changes the
  // size or the times, a replacement by rename the inode.
  struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };

  bool unchanged() const;
  void load();

  const char* path_;
  AccountFormat format_;
  bool loaded_ = false;
  // The file was changed so shortly before it was read that a further change
  // could carry the same times; such a reading is never trusted twice.
  bool doubtful_ = false;
  Stamp stamp_;
  std::string text_;
  AccountIndex index_;
};

}  // namespace quarnkit::namebroker
