// SPDX-License-Identifier: ISC
#include "standalone/mboxguard/mail_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include <new>

#include "standalone/mboxguard/mail_group.h"

namespace mboxguard {
namespace {

constexpr std::size_t kIdSize = 512;
constexpr std::size_t kHostNameSize = 442;
constexpr std::size_t kLocalPathSize = 140;
constexpr std::size_t kContentSize = 512;  // lock files are read up to 511 bytes
constexpr std::string_view kFallbackHost = "localhost";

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

// All of `text`, going on after short writes and after EINTR (the
// termination signals are caught without SA_RESTART while an attempt runs).
int write_all(std::string_view text, int fd) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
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
    if (n < 0 && errno == EINTR) continue;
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
// Never blocking: a FIFO at the mailbox's name would otherwise hold a
// read-only open for ever.
int open_and_lock_mailbox(const char* mailbox, bool read_only) {
  Fd fd(open(mailbox, (read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC));
  if (!fd.held()) return -1;
  if (set_whole_file_lock(fd.get(), !read_only) != 0) return -1;
  return fd.release();
}

// `a` and `b` joined as a new string; none when memory runs out.
Text concat(std::string_view a, std::string_view b) {
  Text joined(static_cast<char*>(std::malloc(a.size() + b.size() + 1)));
  if (!joined.held()) return joined;
  std::memcpy(joined.get(), a.data(), a.size());
  std::memcpy(joined.get() + a.size(), b.data(), b.size());
  joined.get()[a.size() + b.size()] = '\0';
  return joined;
}

// The last component of a path, where a file's lock files are named.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The directory of a path, as a new string: "." for a bare name, "/" for a
// name in the root; none when memory runs out.
Text dir_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return Text(strdup("."));
  if (slash == path) return Text(strdup("/"));
  return Text(strndup(path, static_cast<std::size_t>(slash - path)));
}

bool older_than_stale_age(time_t mtime) { return mtime < std::time(nullptr) - kStaleSeconds; }

// Opens a lock file to read its owner's identity. It never blocks (a FIFO
// planted at the name would hold a plain open for ever) and never follows a
// symbolic link; anything but a regular file is taken for a lock held by
// someone else: -1 with EEXIST.
int open_lock_file_to_read(int dir_fd, const char* name) {
  Fd fd(openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.held()) {
    if (errno == ELOOP) errno = EEXIST;
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return fd.release();
}

// Whether `name` still names the file open on `fd`: a lock file judged stale
// is removed only if no one has replaced it meanwhile with a live one.
bool still_names(int dir_fd, const char* name, int fd) {
  struct stat by_fd, by_name;
  return fstat(fd, &by_fd) == 0 && fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Whether `name` is the real user's login name, as /etc/passwd gives it.
// The file is read directly: a statically linked program does not load the
// system's name-service modules.
bool is_real_users_login(const char* name) {
  std::FILE* users = std::fopen("/etc/passwd", "re");
  if (users == nullptr) return false;
  const uid_t uid = getuid();
  bool named = false;
  while (const passwd* entry = fgetpwent(users)) {
    if (entry->pw_uid != uid) continue;
    named = std::strcmp(entry->pw_name, name) == 0;
    break;
  }
  std::fclose(users);
  return named;
}

// Whether the mail group may make and remove the dot-lock files of the
// mailbox `name` in `dir_fd`: only for the user's own mailbox, a regular file
// of hers named as her login name, as dotlockfile(1) judges a mail spool's
// lock; never for a lock or temporary file of this protocol, nor for anything
// else of hers that happens to lie in the spool.
bool group_allowed_for(int dir_fd, const char* name) {
  struct stat st;
  return !is_lock_file_name(name) && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == getuid() && is_real_users_login(name);
}

// The mail group's part in one mailbox's dot-lock files. Every call is made
// with the user's own ids first; only one refused for lack of permission (a
// spool the user cannot write) is made again with the group, and only when
// the group is allowed for the mailbox, which is judged the first time that
// happens.
class GroupUse {
 public:
  GroupUse(int dir_fd, const char* mailbox_name) : dir_fd_(dir_fd), mailbox_name_(mailbox_name) {}

  // `call` returns 0, or -1 with errno set.
  template <typename Call>
  int least(Call call) {
    int result = call();
    if (result == 0 || (errno != EACCES && errno != EPERM)) return result;
    int refused = errno;
    if (!allowed()) {
      errno = refused;
      return result;
    }
    MailGroupScope group(true);
    used_ = true;
    return call();
  }
  // Whether a call was made with the group.
  bool used() const { return used_; }

 private:
  bool allowed() {
    if (allowed_ < 0) allowed_ = group_allowed_for(dir_fd_, mailbox_name_) ? 1 : 0;
    return allowed_ == 1;
  }

  int dir_fd_;
  const char* mailbox_name_;
  int allowed_ = -1;  // not judged yet
  bool used_ = false;
};

// Removes a lock file judged stale through `fd`, with the least privilege
// that `group` allows (none for a local lock file). True when it is gone,
// also when another locker was first.
bool remove_stale(int dir_fd, const char* name, int fd, GroupUse* group) {
  struct stat by_name;
  if (fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Replaced by another locker's file: that one is judged on its own.
  if (!still_names(dir_fd, name, fd)) return true;
  auto unlink_name = [dir_fd, name] { return unlinkat(dir_fd, name, 0); };
  int removed = group != nullptr ? group->least(unlink_name) : unlink_name();
  return removed == 0 || errno == ENOENT;
}

// Creates `lock_name` by linking a private temporary file to it. link() is
// atomic on every file system that shares mail directories, and the link
// count of 2 confirms that the name now points at our file. The temporary
// file is created exclusively and never through a symbolic link: its name is
// predictable, and in a shared mail directory another user could have put a
// link there to make us write into a file of theirs. Such a name makes this
// attempt fail with EAGAIN; the next attempt uses a new time in the name.
// Both names are in `dir_fd`, so the files are made in the directory that
// was judged, whatever happens to the path meanwhile. Every step runs with
// the group ids the caller holds; a refused creation leaves nothing behind.
int link_lock_file(int dir_fd, const char* temp_name, const char* lock_name, const LockId& id) {
  Fd fd(openat(dir_fd, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.held()) {
    if (errno == EEXIST) errno = EAGAIN;
    return -1;
  }
  if (write_all(id.view(), fd.get()) != 0) {
    fd.reset();
    int saved = errno;
    unlinkat(dir_fd, temp_name, 0);
    errno = saved;
    return -1;
  }
  fd.reset();
  struct stat st;
  if (linkat(dir_fd, temp_name, dir_fd, lock_name, 0) == 0 && fstatat(dir_fd, temp_name, &st, 0) == 0 &&
      st.st_nlink == 2) {
    unlinkat(dir_fd, temp_name, 0);
    return 0;
  }
  int saved = errno == EEXIST ? EEXIST : EIO;
  unlinkat(dir_fd, temp_name, 0);
  errno = saved;
  return -1;
}

// Removes the temporary files of `dot_name` that lockers of this host left
// when they died between creating one and removing it (killed, which nothing
// can catch): each names its maker's process, and one whose maker is gone is
// no one's. Only regular files that hold nothing or their maker's identity
// are taken for such files.
void clear_stale_temporary_files(int dir_fd, std::string_view dot_name, const LockId& id, GroupUse& group) {
  Fd listing_fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.held()) return;
  Listing listing(fdopendir(listing_fd.get()));
  if (!listing.held()) return;
  listing_fd.release();  // closedir closes it now
  while (const dirent* entry = readdir(listing.get())) {
    pid_t maker = temporary_file_pid(entry->d_name, dot_name, id.host());
    if (maker == 0 || kill(maker, 0) == 0 || errno != ESRCH) continue;
    Fd fd(open_lock_file_to_read(dir_fd, entry->d_name));
    Content content;
    if (!fd.held() || read_lock_file(&content, fd.get()) != 0) continue;
    char makers_id[kIdSize];
    int n = std::snprintf(makers_id, sizeof makers_id, "%ld:%.*s", static_cast<long>(maker),
                          static_cast<int>(id.host().size()), id.host().data());
    if (content.length != 0 && (n < 0 || content.view() != std::string_view(makers_id))) continue;
    remove_stale(dir_fd, entry->d_name, fd.get(), &group);
  }
}

// Removes the dot-lock when its owner is gone: judged by the owner's process
// when it is on this host, by age otherwise. Always a failure for the caller:
// EAGAIN when the file was removed (try again), EEXIST otherwise.
int clear_stale_dot_lock(int dir_fd, const char* dot_name, const LockId& id, GroupUse& group) {
  Fd fd(open_lock_file_to_read(dir_fd, dot_name));
  if (!fd.held()) {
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
      errno = remove_stale(dir_fd, dot_name, fd.get(), &group) ? EAGAIN : EEXIST;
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
  if (older_than_stale_age(st.st_mtime)) {
    errno = remove_stale(dir_fd, dot_name, fd.get(), &group) ? EAGAIN : EEXIST;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// A stale local lock file that this process may not remove (another user's
// file in a sticky /tmp) would make every later attempt fail the same way:
// the caller is told at once instead.
int cannot_remove(mail_lock* lock, const char* path) {
  if (!lock->stale_path.held()) lock->stale_path.reset(strdup(path));
  errno = ENOTRECOVERABLE;
  return -1;
}

// Only the local lock file left by this process's own earlier attempt, or by
// another process, is examined here: it is at most removed, never taken over.
int judge_existing_local_lock(mail_lock* lock, const char* path, const LockId& id) {
  Fd fd(open_lock_file_to_read(AT_FDCWD, path));
  if (!fd.held()) {
    if (errno == EEXIST) return -1;  // not a regular file: someone else's lock
    // Unreadable, or gone meanwhile: only its age can be judged.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && older_than_stale_age(st.st_mtime) &&
        unlink(path) != 0 && errno != ENOENT)
      return cannot_remove(lock, path);
    errno = EAGAIN;
    return -1;
  }
  Content content;
  pid_t owner = -1;
  if (read_lock_file(&content, fd.get()) == 0) owner = owner_pid_here(content.view(), id.view());
  bool stale = owner > 0 && kill(owner, 0) != 0 && errno == ESRCH;
  if (!stale) {
    // The owner's write lock is what says it is alive.
    if (owner == getpid() || set_whole_file_lock(fd.get(), false) != 0) {
      errno = EEXIST;
      return -1;
    }
    // No one holds it, and its text names no process of this host (another
    // host's identity, or no identity at all, as when something else wrote
    // into it): no one will ever release it.
    struct stat st;
    stale = (owner == 0 && content.length > 0) ||
            // An empty file is being created or released by its owner; only
            // one left empty for longer than the stale age is abandoned.
            (content.length == 0 && fstat(fd.get(), &st) == 0 && st.st_size == 0 &&
             older_than_stale_age(st.st_mtime));
  }
  if (stale && !remove_stale(AT_FDCWD, path, fd.get(), nullptr)) return cannot_remove(lock, path);
  errno = EAGAIN;
  return -1;
}

// The run of decimal digits at the start of `text`: its length, and its
// value, or -1 for one beyond int (which neither a pid nor a time of ours
// can be; the value stops growing there, so nothing overflows).
struct LeadingDigits {
  std::size_t length;
  long long value;
};
LeadingDigits leading_digits(std::string_view text) {
  LeadingDigits digits{0, 0};
  for (; digits.length < text.size() && text[digits.length] >= '0' && text[digits.length] <= '9'; ++digits.length) {
    if (digits.value < 0) continue;
    digits.value = digits.value * 10 + (text[digits.length] - '0');
    if (digits.value > INT_MAX) digits.value = -1;
  }
  return digits;
}

// A number as "%d" writes it, the whole of `text`: decimal digits without
// a leading zero, within int. The value, or -1.
long long whole_decimal(std::string_view text) {
  LeadingDigits digits = leading_digits(text);
  if (digits.length == 0 || digits.length != text.size() || (text.size() > 1 && text[0] == '0')) return -1;
  return digits.value;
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
  long long value = leading_digits(content.substr(i)).value;
  if (negative || value <= 0) return 0;
  return static_cast<pid_t>(value);
}

namespace {

struct TemporaryName {
  pid_t pid;
  std::string_view host;
};

// "<dot_name>.<time>.<pid>.<host>" split into its maker's pid and host;
// a pid of 0 when `name` is no such name.
TemporaryName read_temporary_name(std::string_view name, std::string_view dot_name) {
  if (name.size() <= dot_name.size() || name.substr(0, dot_name.size()) != dot_name || name[dot_name.size()] != '.')
    return {0, {}};
  std::string_view rest = name.substr(dot_name.size() + 1);
  std::size_t time_end = rest.find('.');
  if (time_end == std::string_view::npos || whole_decimal(rest.substr(0, time_end)) < 0) return {0, {}};
  rest.remove_prefix(time_end + 1);
  std::size_t pid_end = rest.find('.');
  if (pid_end == std::string_view::npos) return {0, {}};
  long long pid = whole_decimal(rest.substr(0, pid_end));
  if (pid <= 0) return {0, {}};
  return {static_cast<pid_t>(pid), rest.substr(pid_end + 1)};
}

}  // namespace

pid_t temporary_file_pid(std::string_view name, std::string_view dot_name, std::string_view host) {
  TemporaryName temporary = read_temporary_name(name, dot_name);
  return temporary.pid != 0 && temporary.host == host ? temporary.pid : 0;
}

bool is_lock_file_name(std::string_view name) {
  constexpr std::string_view kLockSuffix = ".lock";
  if (name.size() >= kLockSuffix.size() && name.substr(name.size() - kLockSuffix.size()) == kLockSuffix) return true;
  // A temporary file of some dot-lock: "<name>.lock" is followed by a dot.
  for (std::size_t at = name.find(".lock."); at != std::string_view::npos; at = name.find(".lock.", at + 1)) {
    if (read_temporary_name(name, name.substr(0, at + kLockSuffix.size())).pid != 0) return true;
  }
  return false;
}

mail_lock* mail_lock_new(const char* mailbox, const char* local_dir) {
  MailLockOwner lock(new (std::nothrow) mail_lock);
  if (lock == nullptr) return nullptr;
  lock->mailbox.reset(strdup(mailbox));
  if (!lock->mailbox.held()) return nullptr;
  lock->local_dir = local_dir;
  return lock.release();
}

int mail_lock_local(mail_lock* lock) {
  LockId id;
  make_lock_id(&id);
  if (lock->local_fd.held()) return 0;

  // Named after the file that the user has opened as the run needs it,
  // never after a second look at the path, which could by then lead
  // elsewhere. No lock of the mailbox is held yet, so closing it drops none.
  struct stat mailbox_st;
  {
    Fd mailbox(open(lock->mailbox.get(),
                    (lock->read_only_enough ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!mailbox.held()) {
      lock->mailbox_refused = errno == EACCES || errno == EPERM || errno == EROFS;
      return -1;
    }
    if (fstat(mailbox.get(), &mailbox_st) != 0) return -1;
  }
  char path[kLocalPathSize];
  int n = std::snprintf(path, sizeof path, "%s/.%lx.%lx", lock->local_dir,
                        static_cast<unsigned long>(mailbox_st.st_dev),
                        static_cast<unsigned long>(mailbox_st.st_ino));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    errno = ENOSPC;
    return -1;
  }
  Text kept_path(strdup(path));
  if (!kept_path.held()) return -1;

  Fd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.held()) return judge_existing_local_lock(lock, path, id);
  // Lock before writing: others take an empty, unlocked file for one in
  // creation. The lock fails when another locker is just looking at the
  // file (its read lock); the file is then removed again, or it would stay
  // empty and unowned, and lock everyone out until it reaches the stale age.
  struct stat by_fd, by_path;
  if (set_whole_file_lock(fd.get(), true) != 0 || write_all(id.view(), fd.get()) != 0) {
    int saved = errno;
    if (still_names(AT_FDCWD, path, fd.get())) unlink(path);
    errno = saved;
    return -1;
  }
  // The path must still name the file we created, or someone removed it as
  // stale in between and another locker may own the name now.
  if (fstat(fd.get(), &by_fd) != 0 || lstat(path, &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
      by_fd.st_ino != by_path.st_ino) {
    errno = EAGAIN;
    return -1;
  }
  lock->local_fd.reset(fd.release());
  lock->local_path.reset(kept_path.release());
  return 0;
}

int mail_lock_dot(mail_lock* lock, bool read_only) {
  LockId id;
  make_lock_id(&id);
  const char* mailbox = lock->mailbox.get();
  if (lock->dot_path.held()) return open_and_lock_mailbox(mailbox, read_only);

  Fd dir_fd;
  {
    Text dir = dir_name(mailbox);
    if (!dir.held()) return -1;
    dir_fd.reset(open(dir.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir_fd.held()) return -1;
  GroupUse group(dir_fd.get(), base_name(mailbox));

  Text dot_path = concat(mailbox, ".lock");
  if (!dot_path.held()) return -1;
  const char* dot_name = base_name(dot_path.get());
  char suffix[kIdSize + 64];
  int n = std::snprintf(suffix, sizeof suffix, ".%lld.%ld.%.*s", static_cast<long long>(std::time(nullptr)),
                        static_cast<long>(getpid()), static_cast<int>(id.host().size()), id.host().data());
  if (n < 0) return -1;
  Text temp_name = concat(dot_name, suffix);
  if (!temp_name.held()) return -1;

  clear_stale_temporary_files(dir_fd.get(), dot_name, id, group);
  int result = group.least([&] { return link_lock_file(dir_fd.get(), temp_name.get(), dot_name, id); });
  int link_error = errno;
  if (result == 0) {
    // The dot-lock is held whatever happens to the mailbox lock; its
    // directory stays open for the release.
    lock->dot_path.reset(dot_path.release());
    lock->dot_dir_fd.reset(dir_fd.release());
    lock->dot_privileged = group.used();
    return open_and_lock_mailbox(mailbox, read_only);
  }

  if (link_error == EEXIST && read_only) {
    // Readers may share the mailbox under someone else's dot-lock as long as
    // no one holds its write lock.
    result = open_and_lock_mailbox(mailbox, true);
    if (result < 0) clear_stale_dot_lock(dir_fd.get(), dot_name, id, group);
  } else if (link_error == EEXIST) {
    clear_stale_dot_lock(dir_fd.get(), dot_name, id, group);
  } else if (link_error == EPERM || link_error == EACCES) {
    // No dot-lock can be made in this directory: the mailbox's own fcntl
    // lock is all that guards it.
    result = open_and_lock_mailbox(mailbox, read_only);
  } else {
    errno = link_error;
  }
  return result;
}

void mail_lock_free(mail_lock* lock) {
  if (lock == nullptr) return;
  LockId id;
  make_lock_id(&id);
  Content content;
  if (lock->local_fd.held()) {
    // Emptying the file first tells other lockers that it is going away.
    int fd = lock->local_fd.get();
    if (lseek(fd, 0, SEEK_SET) == 0 && read_lock_file(&content, fd) == 0 && content.view() == id.view() &&
        ftruncate(fd, 0) == 0)
      unlink(lock->local_path.get());
    lock->local_fd.reset();
  }
  if (lock->dot_path.held()) {
    // Only a dot-lock that still holds our identity is ours to remove.
    int dir_fd = lock->dot_dir_fd.get();
    const char* dot_name = base_name(lock->dot_path.get());
    Fd fd(open_lock_file_to_read(dir_fd, dot_name));
    if (fd.held() && read_lock_file(&content, fd.get()) == 0 && content.view() == id.view() &&
        still_names(dir_fd, dot_name, fd.get())) {
      MailGroupScope group(lock->dot_privileged);
      unlinkat(dir_fd, dot_name, 0);
    }
  }
  // The descriptors and strings go with the record.
  delete lock;
}

}  // namespace mboxguard
