// SPDX-License-Identifier: ISC
// One of the guest's account files, parsed once and kept in memory, and read
// again whenever the file on disk is no longer the one that was parsed.
#pragma once
#ifndef QUARNKIT_USES_NAMEBROKER_CORE
#error "programs/namebroker/account_file.h: for code that links namebroker_core"
#endif

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "programs/namebroker/account_db.h"

namespace quarnkit::namebroker {

// Account files larger than this answer no name and are not read at all.
// Real ones hold a few megabytes even with a hundred thousand accounts; the
// file belongs to the guest, and a huge one (a sparse file costs it nothing)
// must neither exhaust the broker's memory nor keep it reading.
inline constexpr off_t kAccountFileLimit = off_t{64} << 20;
static_assert(kAccountFileLimit <= static_cast<off_t>(AccountIndex::kMostText));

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

  struct FreeText {
    void operator()(char* text) const { std::free(text); }
  };

  bool unchanged() const;
  void load();
  bool read_text(int fd, off_t expected);

  const char* path_;
  AccountFormat format_;
  bool loaded_ = false;
  // The file was changed so shortly before it was read that a further change
  // could carry the same times; such a reading is never trusted twice.
  bool doubtful_ = false;
  Stamp stamp_;
  // The file's bytes, which the index points into; allocated without
  // throwing, so that a lack of memory only costs the answers.
  std::unique_ptr<char[], FreeText> text_;
  std::size_t text_size_ = 0;
  AccountIndex index_;
};

}  // namespace quarnkit::namebroker
