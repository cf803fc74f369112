// SPDX-License-Identifier: ISC
#include "programs/namebroker/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarnkit::namebroker {
namespace {

// File times advance in steps of the file system's granularity (a clock
// tick, up to a whole second or two on some file systems). A file whose
// change time lies closer than this to the moment it was read may change
// again without its times moving.
constexpr time_t kTimeGranularitySeconds = 2;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool close_to(const timespec& earlier, const timespec& later) {
  return later.tv_sec - earlier.tv_sec < kTimeGranularitySeconds;
}

}  // namespace

bool AccountFile::unchanged() const {
  struct stat now;
  if (stat(path_, &now) == -1) return !stamp_.present;
  return stamp_.present && now.st_dev == stamp_.device && now.st_ino == stamp_.inode &&
         now.st_size == stamp_.size && same_time(now.st_mtim, stamp_.modified) &&
         same_time(now.st_ctim, stamp_.changed);
}

// Reads the file from `fd` into text_, growing the buffer when the file has
// grown since its size was taken. Returns false when the whole file could not
// be had: a read failed (what was read is kept), memory ran out, or the file
// grew beyond the limit (then nothing is kept).
bool AccountFile::read_text(int fd, off_t expected) {
  // One byte beyond the limit shows a file that has grown past it.
  constexpr std::size_t kMostBytes = static_cast<std::size_t>(kAccountFileLimit) + 1;
  // The spare byte lets the read that sees the end need no larger buffer.
  std::size_t capacity = static_cast<std::size_t>(expected) + 1;
  text_.reset(static_cast<char*>(std::malloc(capacity)));
  if (!text_) return false;
  advise_huge_pages(text_.get(), capacity);
  for (;;) {
    if (text_size_ == capacity) {
      if (capacity == kMostBytes) {
        text_.reset();
        text_size_ = 0;
        return false;
      }
      std::size_t larger = capacity > kMostBytes / 2 ? kMostBytes : 2 * capacity;
      char* grown = static_cast<char*>(std::realloc(text_.get(), larger));
      if (grown == nullptr) return false;
      text_.release();
      text_.reset(grown);
      capacity = larger;
    }
    ssize_t got = read(fd, text_.get() + text_size_, capacity - text_size_);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) return false;
    if (got == 0) return true;
    text_size_ += static_cast<std::size_t>(got);
  }
}

void AccountFile::load() {
  loaded_ = true;
  doubtful_ = false;
  stamp_ = Stamp{};
  // The index points into the text: it goes first, so that no answer can
  // come from a text that is gone, whatever happens to the file.
  index_.clear();
  text_.reset();
  text_size_ = 0;
  timespec reading_started{};
  clock_gettime(CLOCK_REALTIME, &reading_started);

  // Non-blocking, so that a FIFO or device placed there cannot stall the
  // broker; anything but a regular file reads as an empty database.
  int fd = open(path_, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) return;
  struct stat info;
  if (fstat(fd, &info) == -1 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
  stamp_ = Stamp{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  // Every change of the content sets the change time to the current time
  // (the modification time can be set back at will, the change time cannot).
  doubtful_ = close_to(info.st_ctim, reading_started);
  // Judged by its size alone, an oversized file stays unread until it
  // changes.
  if (info.st_size > kAccountFileLimit) {
    close(fd);
    return;
  }
  // A file that cannot be had whole is not trusted: the next lookup tries
  // again.
  if (!read_text(fd, info.st_size)) doubtful_ = true;
  close(fd);
  if (index_.build({text_.get(), text_size_}, format_) == -1) doubtful_ = true;
}

std::optional<std::uint32_t> AccountFile::find(std::string_view name) {
  if (!loaded_ || doubtful_ || !unchanged()) load();
  return index_.find(name);
}

}  // namespace quarnkit::namebroker
