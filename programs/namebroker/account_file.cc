#include "programs/namebroker/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void AccountFile::load() {
  loaded_ = true;
  doubtful_ = false;
  stamp_ = Stamp{};
  text_.clear();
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
  text_.reserve(static_cast<std::size_t>(info.st_size) + 1);

  constexpr std::size_t kChunk = 65536;
  for (;;) {
    std::size_t used = text_.size();
    text_.resize(used + kChunk);
    ssize_t got = read(fd, text_.data() + used, kChunk);
    if (got == -1 && errno == EINTR) {
      text_.resize(used);
      continue;
    }
    text_.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got <= 0) {
      // A file that cannot be read to its end is not trusted: the next
      // lookup tries again.
      if (got == -1) doubtful_ = true;
      break;
    }
  }
  close(fd);
  index_.build(text_, format_);
}

std::optional<std::uint32_t> AccountFile::find(std::string_view name) {
  if (!loaded_ || doubtful_ || !unchanged()) load();
  return index_.find(name);
}

}  // namespace quarnkit::namebroker
