// SPDX-License-Identifier: ISC
// Bind mounts in a private mount namespace, and the mount points made for
// them: made with their parents on the command's side, reported to the
// supervisor, removed by it when the run is over.
#include "ctxsim/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "runtime/runtime.h"
#include "ctxsim/fd_passing.h"

namespace ctxsim {
namespace {

using quarnkit::Label;

// Rounds of making and locking a mount point that another ctxsim removes
// at the same time.
constexpr int kMountPointRounds = 100;

void send_or_die(int socket, int fd, std::string_view data) {
  quarnkit::die_on_error(send_fd(socket, fd, data) != 0, "sendmsg()");
}

// Makes a missing mount point with its missing parents, a directory or an
// empty file, and reports each entry made. Repeated and trailing slashes
// name the same entries. Returns 1 when it made the mount point itself, 0
// when that was there already, or -1 with errno and the failed step in
// `op` and `where` (a part of `path`, or "/").
int make_mount_point(const std::string& path, bool directory, int socket, const char*& op,
                     std::string_view& where) {
  op = "open";
  where = "/";
  quarnkit::OwnedFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  bool made_it = false;
  for (std::size_t end = 0;;) {
    std::size_t start = path.find_first_not_of('/', end);
    if (start == std::string::npos) break;
    end = std::min(path.find('/', start), path.size());
    bool last = path.find_first_not_of('/', end) == std::string::npos;
    bool file = last && !directory;
    std::string name = path.substr(start, end - start);
    where = std::string_view(path).substr(0, end);
    op = file ? "open" : "mkdir";
    int made;
    if (file) {  // only its name is reported: the file is not kept open
      quarnkit::OwnedFd opened(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      made = opened.valid() ? 0 : -1;
    } else {
      made = mkdirat(dir.get(), name.c_str(), 0755);
    }
    if (made < 0 && errno != EEXIST) break;
    if (made >= 0) {
      send_or_die(socket, dir.get(), (file ? kMadeFile : kMadeDirectory) + name);
      made_it = last;
    }
    if (last) return made_it;
    op = "open";
    quarnkit::OwnedFd next(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) break;
    dir = std::move(next);
  }
  return -1;  // errno kept by the directory's close
}

// A ctxsim that made a mount point removes it when its run ends, but
// another ctxsim may bind over the same path meanwhile (tests do, side by
// side): each holds a shared lock on its mount points while it runs, and
// removal takes an exclusive one. Returns false when the mount point was
// removed before the lock was held.
bool lock_mount_point(const std::string& path, bool made, int socket) {
  struct stat named{};
  // Only what ctxsim makes can be removed; nothing else is opened.
  if (stat(path.c_str(), &named) != 0) return errno != ENOENT;
  if (!S_ISDIR(named.st_mode) && !S_ISREG(named.st_mode)) return true;
  quarnkit::OwnedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno != ENOENT;
  while (flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
  }
  struct stat held{};
  bool same = fstat(fd.get(), &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (same) send_or_die(socket, fd.get(), std::string(1, made ? kMountPointMade : kMountPointFound));
  return same;
}

}  // namespace

void set_up_binds(const std::vector<Bind>& binds, int socket) {
  quarnkit::die_on_error(unshare(CLONE_NEWNS) != 0, "unshare()");
  // Private propagation, or the binds would show on the host after all.
  quarnkit::die_on_error(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0,
                         Label::quoted("mount", "/"));
  for (const Bind& bind : binds) {
    struct stat source{};
    quarnkit::die_on_error(stat(bind.source.c_str(), &source) != 0, Label::quoted("stat", bind.source));
    for (int round = 1;; ++round) {
      int made = 0;
      struct stat target{};
      if (lstat(bind.target.c_str(), &target) != 0 && errno == ENOENT) {
        const char* op = nullptr;
        std::string_view where;
        made = make_mount_point(bind.target, S_ISDIR(source.st_mode), socket, op, where);
        // ENOENT: a parent was removed while we went through it.
        if (made < 0 && (errno != ENOENT || round == kMountPointRounds))
          quarnkit::die_with_report(Label::quoted(op, where));
      }
      if (made >= 0 && lock_mount_point(bind.target, made == 1, socket)) break;
      if (round == kMountPointRounds) {
        errno = ENOENT;
        quarnkit::die_with_report(Label::quoted("open", bind.target));
      }
    }
    quarnkit::die_on_error(
        mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0,
        Label::quoted("mount", bind.source, bind.target));
  }
}

bool remove_made(std::vector<MadeEntry>& made, bool wait) {
  // Our shared locks would only hold up other ctxsims' removals.
  // (An entry's descriptor closes as the entry leaves `made`.)
  std::erase_if(made, [](const MadeEntry& entry) { return entry.kind == kMountPointFound; });
  quarnkit::OwnedFd held;
  for (; !made.empty(); made.pop_back()) {
    MadeEntry& entry = made.back();
    if (entry.kind == kMountPointMade) {
      // The mount point below is done with: its lock goes with its descriptor.
      held.reset();
      int result;
      while ((result = flock(entry.fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
      }
      if (result != 0) return false;  // this entry and the rest stay in `made`
      held = std::move(entry.fd);
      continue;
    }
    if (entry.kind == kMadeDirectory) {
      unlinkat(entry.fd.get(), entry.name.c_str(), AT_REMOVEDIR);
    } else {
      struct stat st{};
      if (fstatat(entry.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == 0)
        unlinkat(entry.fd.get(), entry.name.c_str(), 0);
    }
  }
  return true;
}

}  // namespace ctxsim
