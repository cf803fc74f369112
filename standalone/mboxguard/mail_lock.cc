#include "standalone/mboxguard/mail_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mboxguard {
namespace {

constexpr std::size_t kIdSize = 512;
constexpr std::size_t kHostNameSize = 442;
constexpr std::size_t kLocalPathSize = 140;
constexpr std::size_t kContentSize = 512;  // lock files are read up to 511 bytes
constexpr std::string_view kFallbackHost = "localhost";

// A descriptor that is closed when it goes out of scope, errno untouched, so
// every early return of the steps below reports the error that caused it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close_now(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close_now() {
    if (fd_ < 0) return;
    int saved = errno;
    close(fd_);
    errno = saved;
    fd_ = -1;
  }

 private:
  int fd_;
};

struct LockId {
  char text[kIdSize];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
  // The host part: everything after the first colon.
  std::string_view host() const {
    std::string_view all = view();
    std::size_t colon = all.find(':');
    return colon == std::string_view::npos ? std::string_view{} : all.substr(colon + 1);
  }
};

struct Content {
  char text[kContentSize];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};

// "<pid>:<host name>", computed afresh by every operation so that a forked
// process never uses its parent's identity.
void make_lock_id(LockId* id) {
  char host[kHostNameSize + 1];
  host[kHostNameSize] = '\0';
  const char* host_part = host;
  if (gethostname(host, kHostNameSize) != 0) host_part = kFallbackHost.data();
  int n = std::snprintf(id->text, sizeof id->text, "%ld:%s", static_cast<long>(getpid()), host_part);
  id->length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof id->text - 1);
}

int write_all(std::string_view text, int fd) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_lock_file(Content* content, int fd) {
  content->length = 0;
  while (content->length < kContentSize - 1) {
    ssize_t n = read(fd, content->text + content->length, kContentSize - 1 - content->length);
    if (n < 0) return -1;
    if (n == 0) break;
    content->length += static_cast<std::size_t>(n);
  }
  content->text[content->length] = '\0';
  return 0;
}

// Whole-file fcntl lock, never waiting.
int set_whole_file_lock(int fd, bool write_lock) {
  struct flock lock {};
  lock.l_type = write_lock ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_SETLK, &lock);
}

// Opens the mailbox and sets the lock that matches the open mode. Every
// descriptor here is close-on-exec so the guarded program cannot inherit a
// lock and keep it alive after the runner has released the rest.
int open_and_lock_mailbox(const char* mailbox, bool read_only) {
  Fd fd(open(mailbox, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (set_whole_file_lock(fd.get(), !read_only) != 0) return -1;
  return fd.release();
}

char* concat(std::string_view a, std::string_view b) {
  char* joined = static_cast<char*>(std::malloc(a.size() + b.size() + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, a.data(), a.size());
  std::memcpy(joined + a.size(), b.data(), b.size());
  joined[a.size() + b.size()] = '\0';
  return joined;
}

bool older_than_stale_age(time_t mtime) { return mtime < std::time(nullptr) - kStaleSeconds; }

// Creates `lock_path` by linking a private temporary file to it. link() is
// atomic on every file system that shares mail directories, and the link
// count of 2 confirms that the name now points at our file. The temporary
// file is created exclusively and never through a symbolic link: its name is
// predictable, and in a shared mail directory another user could have put a
// link there to make us write into a file of theirs. Such a name makes this
// attempt fail with EAGAIN; the next attempt uses a new time in the name.
int link_lock_file(const char* temp_path, const char* lock_path, const LockId& id) {
  Fd fd(open(temp_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (errno == EEXIST) errno = EAGAIN;
    return -1;
  }
  if (write_all(id.view(), fd.get()) != 0) {
    fd.close_now();
    int saved = errno;
    unlink(temp_path);
    errno = saved;
    return -1;
  }
  fd.close_now();
  struct stat st;
  if (link(temp_path, lock_path) == 0 && stat(temp_path, &st) == 0 && st.st_nlink == 2) {
    unlink(temp_path);
    return 0;
  }
  int saved = errno == EEXIST ? EEXIST : EIO;
  unlink(temp_path);
  errno = saved;
  return -1;
}

// Removes the dot-lock when its owner is gone: judged by the owner's process
// when it is on this host, by age otherwise. Always a failure for the caller:
// EAGAIN when the file was removed (try again), EEXIST otherwise.
int clear_stale_dot_lock(const char* dot_path, const LockId& id) {
  Fd fd(open(dot_path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    errno = EEXIST;
    return -1;
  }
  Content content;
  pid_t owner = 0;
  if (read_lock_file(&content, fd.get()) == 0) owner = owner_pid_here(content.view(), id.view());
  if (owner != 0) {
    // No age test for an owner of this host: a live owner keeps its lock for
    // as long as its program runs.
    if (kill(owner, 0) != 0 && errno == ESRCH) {
      fd.close_now();
      errno = unlink(dot_path) == 0 ? EAGAIN : EEXIST;
      return -1;
    }
    errno = EEXIST;
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    errno = EEXIST;
    return -1;
  }
  fd.close_now();
  if (older_than_stale_age(st.st_mtime)) {
    errno = unlink(dot_path) == 0 ? EAGAIN : EEXIST;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// Only the local lock file left by this process's own earlier attempt, or by
// another process, is examined here: it is at most removed, never taken over.
int judge_existing_local_lock(const char* path, const LockId& id) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    Content content;
    pid_t owner = -1;
    if (read_lock_file(&content, fd.get()) == 0) owner = owner_pid_here(content.view(), id.view());
    if (owner != 0 && owner != -1 && kill(owner, 0) != 0 && errno == ESRCH) {
      fd.close_now();
      unlink(path);
      errno = EAGAIN;
      return -1;
    }
    // The owner's write lock is what says it is alive.
    if (owner == getpid() || set_whole_file_lock(fd.get(), false) != 0) {
      errno = EEXIST;
      return -1;
    }
    fd.close_now();
  }
  // An empty file is being created or released by its owner; only one left
  // empty for longer than the stale age is abandoned.
  struct stat st;
  if (lstat(path, &st) == 0 && st.st_size == 0 && older_than_stale_age(st.st_mtime)) unlink(path);
  errno = EAGAIN;
  return -1;
}

}  // namespace

pid_t owner_pid_here(std::string_view content, std::string_view own_id) {
  std::size_t content_colon = content.find(':');
  std::size_t own_colon = own_id.find(':');
  if (content_colon == std::string_view::npos || own_colon == std::string_view::npos) return 0;
  if (content.substr(content_colon) != own_id.substr(own_colon)) return 0;

  // The leading number as strtol reads it in base 10: white space, a sign,
  // digits; text after it does not matter.
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || (content[i] >= '\t' && content[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < content.size() && (content[i] == '+' || content[i] == '-')) negative = content[i++] == '-';
  long long value = 0;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
    value = value * 10 + (content[i] - '0');
    if (value > INT_MAX) return 0;
  }
  if (negative || value == 0) return 0;
  return static_cast<pid_t>(value);
}

mail_lock* mail_lock_new(const char* mailbox, const char* local_dir) {
  auto* lock = static_cast<mail_lock*>(std::malloc(sizeof(mail_lock)));
  if (lock == nullptr) return nullptr;
  lock->mailbox = strdup(mailbox);
  if (lock->mailbox == nullptr) {
    std::free(lock);
    return nullptr;
  }
  lock->local_fd = -1;
  lock->local_path = nullptr;
  lock->dot_path = nullptr;
  lock->local_dir = local_dir;
  return lock;
}

int mail_lock_local(mail_lock* lock) {
  LockId id;
  make_lock_id(&id);
  if (lock->local_fd != -1) return 0;

  struct stat mailbox_st;
  if (stat(lock->mailbox, &mailbox_st) != 0) return -1;
  char path[kLocalPathSize];
  int n = std::snprintf(path, sizeof path, "%s/.%lx.%lx", lock->local_dir,
                        static_cast<unsigned long>(mailbox_st.st_dev),
                        static_cast<unsigned long>(mailbox_st.st_ino));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    errno = ENOSPC;
    return -1;
  }
  char* kept_path = strdup(path);
  if (kept_path == nullptr) return -1;

  Fd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    std::free(kept_path);
    return judge_existing_local_lock(path, id);
  }
  // Lock before writing: others take an empty, unlocked file for one in
  // creation. A failure leaves the file for the stale rules to clear.
  struct stat by_fd, by_path;
  if (set_whole_file_lock(fd.get(), true) != 0 || write_all(id.view(), fd.get()) != 0) {
    std::free(kept_path);
    return -1;
  }
  // The path must still name the file we created, or someone removed it as
  // stale in between and another locker may own the name now.
  if (fstat(fd.get(), &by_fd) != 0 || lstat(path, &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
      by_fd.st_ino != by_path.st_ino) {
    std::free(kept_path);
    errno = EAGAIN;
    return -1;
  }
  lock->local_fd = fd.release();
  lock->local_path = kept_path;
  return 0;
}

int mail_lock_dot(mail_lock* lock, bool read_only) {
  LockId id;
  make_lock_id(&id);
  if (lock->dot_path != nullptr) return open_and_lock_mailbox(lock->mailbox, read_only);

  char* dot_path = concat(lock->mailbox, ".lock");
  if (dot_path == nullptr) return -1;
  char suffix[kIdSize + 64];
  int n = std::snprintf(suffix, sizeof suffix, ".%lld.%ld.%.*s", static_cast<long long>(std::time(nullptr)),
                        static_cast<long>(getpid()), static_cast<int>(id.host().size()), id.host().data());
  char* temp_path = n < 0 ? nullptr : concat(dot_path, suffix);
  if (temp_path == nullptr) {
    std::free(dot_path);
    return -1;
  }

  int result = link_lock_file(temp_path, dot_path, id);
  int link_error = errno;
  std::free(temp_path);
  if (result == 0) {
    // The dot-lock is held whatever happens to the mailbox lock.
    lock->dot_path = dot_path;
    return open_and_lock_mailbox(lock->mailbox, read_only);
  }

  if (link_error == EEXIST && read_only) {
    // Readers may share the mailbox under someone else's dot-lock as long as
    // no one holds its write lock.
    result = open_and_lock_mailbox(lock->mailbox, true);
    if (result < 0) clear_stale_dot_lock(dot_path, id);
  } else if (link_error == EEXIST) {
    clear_stale_dot_lock(dot_path, id);
  } else if (link_error == EPERM || link_error == EACCES) {
    // No dot-lock can be made in this directory: the mailbox's own fcntl
    // lock is all that guards it.
    result = open_and_lock_mailbox(lock->mailbox, read_only);
  } else {
    errno = link_error;
  }
  std::free(dot_path);
  return result;
}

void mail_lock_free(mail_lock* lock) {
  LockId id;
  make_lock_id(&id);
  Content content;
  if (lock->local_fd != -1) {
    // Emptying the file first tells other lockers that it is going away.
    if (lseek(lock->local_fd, 0, SEEK_SET) == 0 && read_lock_file(&content, lock->local_fd) == 0 &&
        content.view() == id.view() && ftruncate(lock->local_fd, 0) == 0)
      unlink(lock->local_path);
    close(lock->local_fd);
    std::free(lock->local_path);
  }
  if (lock->dot_path != nullptr) {
    // Only a dot-lock that still holds our identity is ours to remove.
    Fd fd(open(lock->dot_path, O_RDONLY | O_CLOEXEC));
    if (fd.valid() && read_lock_file(&content, fd.get()) == 0 && content.view() == id.view()) {
      fd.close_now();
      unlink(lock->dot_path);
    }
    std::free(lock->dot_path);
  }
  std::free(lock->mailbox);
  std::free(lock);
}

}  // namespace mboxguard
