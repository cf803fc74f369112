// SPDX-License-Identifier: ISC
// Contexts as cgroup v2 directories: pure parsers of the kernel's texts, and
// thin I/O around them. Every cgroupfs file is small and read whole.
#include "cgroupkit/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cgroupkit/process.h"
#include "runtime/owned_fd.h"
#include "runtime/runtime.h"

namespace cgroupkit {

using quarnkit::OwnedFd;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr std::string_view kDeleted = " (deleted)";
constexpr char kNameAttribute[] = "trusted.quarnkit.name";
constexpr char kFirstAttribute[] = "trusted.quarnkit.first";
constexpr char kFreezerAttribute[] = "trusted.quarnkit.freezer";
// Pidfds held at once while signalling, well below the usual 1024 limit.
constexpr std::size_t kSignalBatch = 256;

// ---- Text --------------------------------------------------------------

// The lines of a text, without their line feeds, one at a time.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  std::size_t end = text.find('\n');
  line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo escapes blank, tab, line feed and backslash as "\ooo".
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// A directory name exactly as make_context writes an xid.
std::optional<std::uint32_t> canonical_xid(std::string_view name) {
  if (name.empty() || name.size() > 10 || name[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// "/a/b/" and "/a/b" name the same directory; "/" becomes "".
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool parse_pid(std::string_view text, pid_t& pid) {
  std::uint64_t value = 0;
  if (quarnkit::scan_bounded_unsigned(text, 10, INT_MAX, &value) < 0 || value == 0) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// ---- Files ---------------------------------------------------------------

int read_file_at(int dir, const char* name, std::string& out) {
  OwnedFd fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return read_whole(fd.get(), out);
}

// cgroupfs takes a write whole or refuses it.
int write_file_at(int dir, const char* name, std::string_view text) {
  OwnedFd fd(openat(dir, name, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return quarnkit::write_all(fd.get(), text);
}

int events_state(std::string_view text, std::string_view key) {
  std::optional<bool> flag = events_flag(text, key);
  if (!flag) {
    errno = EBADMSG;
    return -1;
  }
  return *flag ? 1 : 0;
}

// The sub-directories of a cgroup directory: its child cgroups.
int child_cgroups(int dir, std::vector<std::string>& names) {
  OwnedFd fd(openat(dir, ".", kDirectoryFlags));
  DIR* stream = fd.valid() ? fdopendir(fd.get()) : nullptr;
  if (stream == nullptr) return -1;
  fd.release();  // the stream owns it now
  errno = 0;
  while (dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool directory = entry->d_type == DT_DIR;
    struct stat st;
    if (entry->d_type == DT_UNKNOWN && fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      directory = S_ISDIR(st.st_mode);
    if (directory) names.emplace_back(entry->d_name);
    errno = 0;
  }
  int error = errno;
  closedir(stream);
  errno = error;
  return error == 0 ? 0 : -1;
}

// The processes of a cgroup and of every cgroup below it, appended. A
// threaded cgroup below refuses cgroup.procs (EOPNOTSUPP) and is passed
// over: the cgroup.procs of its thread root, the domain cgroup above it,
// already lists every process with a thread in it, so an empty threaded
// cgroup a guest makes cannot hide the context's processes.
int collect_processes(int dir, std::vector<pid_t>& pids, bool below = false) {
  std::string text;
  if (read_file_at(dir, "cgroup.procs", text) < 0) return below && errno == EOPNOTSUPP ? 0 : -1;
  std::string_view rest = text;
  std::string_view line;
  while (next_line(rest, line)) {
    pid_t pid = 0;
    if (!parse_pid(line, pid)) {
      errno = EBADMSG;
      return -1;
    }
    pids.push_back(pid);
  }
  std::vector<std::string> children;
  if (child_cgroups(dir, children) < 0) return -1;
  for (const std::string& name : children) {
    OwnedFd child(openat(dir, name.c_str(), kDirectoryFlags));
    if (!child.valid() && errno == ENOENT) continue;  // removed meanwhile: it held nobody
    if (!child.valid() || collect_processes(child.get(), pids, true) < 0) return -1;
  }
  return 0;
}

// Removes an empty cgroup with the empty cgroups below it, deepest first:
// the kernel refuses to remove a cgroup that has children.
int remove_cgroup(int parent, const std::string& name) {
  OwnedFd dir(openat(parent, name.c_str(), kDirectoryFlags));
  if (!dir.valid()) return -1;
  int state = populated(dir.get());
  if (state < 0) return -1;
  if (state == 1) {
    errno = EBUSY;
    return -1;
  }
  // The kernel answers EBUSY for a process moved in since the check, and
  // for a cgroup whose last process is still leaving or that gained a
  // child meanwhile: a few short rounds (31 ms at most in all) while it
  // shows no process, then the EBUSY stands.
  constexpr int kRemoveRounds = 5;
  for (int round = 0;; ++round) {
    std::vector<std::string> children;
    if (child_cgroups(dir.get(), children) < 0) return -1;
    for (const std::string& child : children)
      if (remove_cgroup(dir.get(), child) < 0 && errno != ENOENT) return -1;
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return 0;
    if (errno != EBUSY || round == kRemoveRounds) return -1;
    state = populated(dir.get());
    if (state != 0) {
      errno = EBUSY;
      return -1;
    }
    poll(nullptr, 0, 1 << round);
  }
}

int get_attribute(int fd, const char* attribute, std::string& value) {
  // The value may grow between asking its size and reading it.
  for (int round = 0; round < 4; ++round) {
    ssize_t size = fgetxattr(fd, attribute, nullptr, 0);
    if (size < 0) return -1;
    value.resize(static_cast<std::size_t>(size));
    ssize_t got = fgetxattr(fd, attribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
  return -1;
}

// "PID START_TIME", as the first process and the freezer are kept.
std::string process_mark(pid_t pid, std::uint64_t start_time) {
  return std::to_string(pid) + " " + std::to_string(start_time);
}

int parse_process_mark(std::string_view value, pid_t& pid, std::uint64_t& start_time) {
  std::size_t blank = value.find(' ');
  pid_t read_pid = 0;
  std::uint64_t read_start = 0;
  if (blank == std::string::npos || !parse_pid(value.substr(0, blank), read_pid) ||
      quarnkit::scan_bounded_unsigned(value.substr(blank + 1), 10, UINT64_MAX, &read_start) < 0) {
    errno = EBADMSG;
    return -1;
  }
  pid = read_pid;
  start_time = read_start;
  return 0;
}

// ---- Signals ----------------------------------------------------------

// Waits for a change of a cgroup.events descriptor until `deadline`:
// ETIMEDOUT once it has passed.
int await_change(int events, std::int64_t deadline) {
  std::int64_t left = deadline - now_ms();
  if (left <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  pollfd wait{events, POLLPRI, 0};
  return poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR ? -1 : 0;
}

// Waits until the kernel reports the context frozen, or empty: a context
// whose last process leaves meanwhile has nobody left to signal.
int wait_frozen(int context) {
  OwnedFd events(openat(context, "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return -1;
  const std::int64_t deadline = now_ms() + kFreezeLimitMs;
  for (;;) {
    // Read before every poll: the read is what makes the next change wake it.
    int done = freeze_done(events.get());
    if (done != 0) return done < 0 ? -1 : 0;
    if (await_change(events.get(), deadline) < 0) return -1;
  }
}

// Signals the processes of a frozen context, a batch of pidfds at a time.
// A process that ended after the list was read may have left its pid to a
// process outside before the pidfd was opened, so a pidfd is used only when
// its pid is still listed after the pidfd was opened; a frozen process can
// only end by SIGKILL, so this is rare, and it must never hit a bystander.
int signal_frozen_processes(int context, int signal) {
  std::vector<pid_t> listed;
  if (collect_processes(context, listed) < 0) return -1;
  for (std::size_t start = 0; start < listed.size(); start += kSignalBatch) {
    std::vector<std::pair<pid_t, OwnedFd>> batch;
    for (std::size_t i = start; i < listed.size() && i < start + kSignalBatch; ++i) {
      OwnedFd pidfd(pidfd_open(listed[i]));
      if (!pidfd.valid() && errno == ESRCH) continue;
      if (!pidfd.valid()) return -1;
      batch.emplace_back(listed[i], std::move(pidfd));
    }
    std::vector<pid_t> still;
    if (collect_processes(context, still) < 0) return -1;
    std::sort(still.begin(), still.end());
    for (const auto& [pid, pidfd] : batch) {
      if (!std::binary_search(still.begin(), still.end(), pid)) continue;
      if (pidfd_send_signal(pidfd.get(), signal) < 0 && errno != ESRCH) return -1;
    }
  }
  return 0;
}

}  // namespace

// ---- Parsers ------------------------------------------------------------

std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo) {
  // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
  constexpr std::size_t kRoot = 3, kMountPoint = 4, kFirstOptional = 6;
  std::vector<Cgroup2Mount> mounts;
  std::string_view line;
  while (next_line(mountinfo, line)) {
    std::vector<std::string_view> fields = split_blanks(line);
    if (fields.size() <= kFirstOptional) continue;
    // The separator is followed by the type, the source and the options.
    auto separator = std::find(fields.begin() + kFirstOptional, fields.end(), "-");
    if (fields.end() - separator < 4 || separator[1] != "cgroup2") continue;
    Cgroup2Mount mount{unescape_octal(fields[kRoot]), unescape_octal(fields[kMountPoint])};
    if (mount.root.empty() || mount.root[0] != '/' || mount.mount_point.empty() || mount.mount_point[0] != '/')
      continue;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo) {
  std::vector<Cgroup2Mount> mounts = cgroup2_mounts(mountinfo);
  if (mounts.empty()) return std::nullopt;
  return mounts.front().mount_point;
}

std::optional<std::string> hierarchy_path(const std::vector<Cgroup2Mount>& mounts, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const Cgroup2Mount* best = nullptr;
  std::size_t best_length = 0;
  for (const Cgroup2Mount& mount : mounts) {
    std::string_view point = without_trailing_slashes(mount.mount_point);
    bool below = path.substr(0, point.size()) == point &&
                 (path.size() == point.size() || path[point.size()] == '/');
    if (below && (best == nullptr || point.size() >= best_length)) {
      best = &mount;
      best_length = point.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string result(without_trailing_slashes(best->root));
  result += without_trailing_slashes(path.substr(best_length));
  if (result.empty()) result = "/";
  return result;
}

std::optional<std::string> unified_path(std::string_view proc_cgroup) {
  constexpr std::string_view kUnified = "0::";
  std::string_view line;
  while (next_line(proc_cgroup, line)) {
    if (line.substr(0, kUnified.size()) != kUnified) continue;
    std::string_view path = line.substr(kUnified.size());
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
      path.remove_suffix(kDeleted.size());
    if (path.empty() || path[0] != '/') return std::nullopt;
    return std::string(path);
  }
  return std::nullopt;
}

std::optional<bool> events_flag(std::string_view events, std::string_view key) {
  std::string_view line;
  while (next_line(events, line)) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(0, blank) != key) continue;
    std::string_view value = line.substr(blank + 1);
    if (value == "0") return false;
    if (value == "1") return true;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> xid_of_path(std::string_view root, std::string_view path) {
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return std::nullopt;
  root = without_trailing_slashes(root);
  // "/quarnkit2/5" starts with "/quarnkit" but is not below it.
  if (path.substr(0, root.size()) != root || path.size() <= root.size() + 1 || path[root.size()] != '/')
    return std::nullopt;
  std::string_view below = path.substr(root.size() + 1);
  return canonical_xid(below.substr(0, below.find('/')));
}

// ---- The root --------------------------------------------------------------

int open_root(const std::string& dir, Root& root) {
  std::string mountinfo;
  if (read_file("/proc/self/mountinfo", mountinfo) < 0) return -1;
  const std::vector<Cgroup2Mount> mounts = cgroup2_mounts(mountinfo);
  if (mounts.empty()) {
    errno = ENODEV;
    return -1;
  }
  std::string path = dir;
  if (path.empty()) path = std::string(without_trailing_slashes(mounts.front().mount_point)) + "/quarnkit";

  bool made = mkdir(path.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return -1;
  OwnedFd fd(open(path.c_str(), kDirectoryFlags));
  if (!fd.valid()) return -1;
  struct statfs fs {};
  if (fstatfs(fd.get(), &fs) < 0) return -1;
  char* resolved = realpath(path.c_str(), nullptr);
  std::optional<std::string> hierarchy;
  if (resolved != nullptr) hierarchy = hierarchy_path(mounts, resolved);
  if (fs.f_type != CGROUP2_SUPER_MAGIC || !hierarchy) {
    // Made in the wrong place: leave nothing behind.
    if (made) rmdir(path.c_str());
    std::free(resolved);
    errno = EINVAL;
    return -1;
  }
  root.fd = std::move(fd);
  root.path = resolved;
  root.hierarchy = std::move(*hierarchy);
  std::free(resolved);
  return 0;
}

namespace {

constexpr const char* kLockDirectories[] = {"/run", "quarnkit", "roots"};

// A directory below `parent` that only root may change: made when missing
// (mode 0700), refused (EPERM) when it belongs to someone else or others
// may write it, and never reached through a symbolic link.
OwnedFd private_directory(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return OwnedFd{};
  OwnedFd dir(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || fstat(dir.get(), &st) != 0) return OwnedFd{};
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return OwnedFd{};
  }
  return dir;
}

}  // namespace

std::string root_lock_path(std::string_view hierarchy) {
  // The hierarchy path with "/" and "%" written "%2F" and "%25", so that
  // whoever removes a root can find its lock; a hash where that is too long
  // for a file name (a hash has no "%", so the two never meet).
  std::string name;
  for (char c : hierarchy) {
    if (c == '/' || c == '%') {
      name += c == '/' ? "%2F" : "%25";
    } else {
      name += c;
    }
  }
  if (name.size() > NAME_MAX) {
    // FNV-1a: a short file name that stays the same for the same root.
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : hierarchy) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
    char digits[quarnkit::kDecimalBufferSize];
    name.assign(digits, quarnkit::fmt_u64(digits, hash, 16));
  }
  std::string path;
  for (const char* part : kLockDirectories) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path + "/" + name;
}

int open_root_lock(const Root& root) {
  if (geteuid() != 0) return fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  OwnedFd dir(open(kLockDirectories[0], O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 1; i < std::size(kLockDirectories) && dir.valid(); ++i)
    dir = private_directory(dir.get(), kLockDirectories[i]);
  if (!dir.valid()) return -1;
  std::string path = root_lock_path(root.hierarchy);
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  OwnedFd lock(openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!lock.valid() || fstat(lock.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
    errno = EPERM;
    return -1;
  }
  return lock.release();
}

int list_contexts(const Root& root, std::vector<std::uint32_t>& xids) {
  // Opened anew, not duplicated: a duplicate shares the root's offset, and
  // reading to the end here would leave later readers of the root nothing.
  OwnedFd fresh(openat(root.fd.get(), ".", kDirectoryFlags));
  DIR* dir = fresh.valid() ? fdopendir(fresh.get()) : nullptr;
  if (dir == nullptr) return -1;
  fresh.release();  // the stream owns it now
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::optional<std::uint32_t> xid = canonical_xid(entry->d_name)) xids.push_back(*xid);
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0 ? 0 : -1;
}

bool root_removed(const Root& root) {
  return faccessat(root.fd.get(), "cgroup.procs", F_OK, 0) != 0 && (errno == ENOENT || errno == ENODEV);
}

int lock_root(const Root& root, OwnedFd& lock) {
  for (int round = 0; round < 3; ++round) {
    lock = OwnedFd(open_root_lock(root));
    if (!lock.valid()) return -1;
    while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (fstat(lock.get(), &st) == 0 && (st.st_nlink > 0 || S_ISDIR(st.st_mode))) return 0;
    lock.reset();
  }
  errno = ENOLCK;
  return -1;
}

int remove_root_lock(const Root& root) {
  if (geteuid() != 0) return 0;
  return unlink(root_lock_path(root.hierarchy).c_str());
}

std::int64_t process_xid(const Root& root, pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  std::string text;
  if (read_file(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), text) < 0) {
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  std::optional<std::string> path = unified_path(text);
  std::optional<std::uint32_t> xid = path ? xid_of_path(root.hierarchy, *path) : std::nullopt;
  return xid ? *xid : 0;
}

// ---- One context -------------------------------------------------------------

int open_context(const Root& root, std::uint32_t xid) {
  if (xid == 0) {
    errno = ENOENT;
    return -1;
  }
  return openat(root.fd.get(), std::to_string(xid).c_str(), kDirectoryFlags);
}

int make_context(const Root& root, std::uint32_t xid) {
  if (xid == 0) {
    errno = EINVAL;
    return -1;
  }
  const std::string name = std::to_string(xid);
  // A stale directory is removed and made again; should another ctxsim
  // remove or make it at the same moment, the next round sees the outcome.
  for (int round = 0; round < 3; ++round) {
    if (mkdirat(root.fd.get(), name.c_str(), 0755) == 0) return openat(root.fd.get(), name.c_str(), kDirectoryFlags);
    if (errno != EEXIST) return -1;
    if (remove_cgroup(root.fd.get(), name) < 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

int remove_context(const Root& root, std::uint32_t xid) {
  if (xid == 0) {
    errno = ENOENT;
    return -1;
  }
  return remove_cgroup(root.fd.get(), std::to_string(xid));
}

int move_process(int context, pid_t pid) {
  // Writing 0 would move the writer itself.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return write_file_at(context, "cgroup.procs", std::to_string(pid));
}

int populated(int context) {
  std::string text;
  if (read_file_at(context, "cgroup.events", text) < 0) return -1;
  return events_state(text, "populated");
}

int open_events(int context) {
  OwnedFd events(openat(context, "cgroup.events", O_RDONLY | O_CLOEXEC));
  // A descriptor never read through counts as changed.
  std::string text;
  if (!events.valid() || read_whole(events.get(), text) < 0) return -1;
  return events.release();
}

int read_populated(int events) {
  std::string text;
  if (read_whole(events, text) < 0) return -1;
  return events_state(text, "populated");
}

int processes(int context, std::vector<pid_t>& pids) { return collect_processes(context, pids); }

int remove_ended_context(const Root& root, std::uint32_t xid) {
  if (remove_context(root, xid) == 0 || errno == ENOENT) return 0;
  if (errno != EBUSY) return -1;
  OwnedFd context(open_context(root, xid));
  if (context.valid() && populated(context.get()) == 1) return 0;
  errno = EBUSY;
  return -1;
}

int await_empty(int context, std::int64_t deadline_ms) {
  OwnedFd events(open_events(context));
  if (!events.valid()) return -1;
  for (;;) {
    int state = read_populated(events.get());
    if (state <= 0) return state;
    if (await_change(events.get(), deadline_ms) < 0) return -1;
  }
}

int kill_all(int context) {
  if (write_file_at(context, "cgroup.kill", "1") == 0) return 0;
  // Kernels before 5.14 have no cgroup.kill.
  return errno == ENOENT ? kill_by_signals(context) : -1;
}

int kill_by_signals(int context) {
  std::string freeze;
  if (read_file_at(context, "cgroup.freeze", freeze) < 0) return -1;
  const bool was_frozen = freeze.substr(0, 1) == "1";
  if (!was_frozen && (mark_freeze(context) < 0 || write_file_at(context, "cgroup.freeze", "1") < 0)) return -1;
  // Frozen, nobody forks: one round reaches every process. Not frozen in
  // time, rounds go on until nothing is left, each killing what the last
  // left (a fork between the listing and the signal is caught by the next),
  // for as long again as the freeze was given.
  const bool frozen = wait_frozen(context) == 0;
  const std::int64_t deadline = now_ms() + kFreezeLimitMs;
  int result = 0;
  for (int round = 0; result == 0; ++round) {
    std::vector<pid_t> left;
    if (collect_processes(context, left) < 0) result = -1;
    if (result < 0 || left.empty() || (frozen && round > 0)) break;
    if (round > 0 && now_ms() >= deadline) {
      errno = ETIMEDOUT;
      result = -1;
      break;
    }
    result = signal_frozen_processes(context, SIGKILL);
  }
  int error = errno;
  // Killed processes leave a frozen cgroup as they would a thawed one.
  if (!was_frozen && write_file_at(context, "cgroup.freeze", "0") < 0) return -1;
  if (!was_frozen) unmark_freeze(context);
  errno = error;
  return result;
}

int begin_freeze(int context) {
  std::string freeze;
  if (read_file_at(context, "cgroup.freeze", freeze) < 0) return -1;
  // A context someone froze on purpose is left frozen.
  if (freeze.substr(0, 1) == "1") return 0;
  if (mark_freeze(context) < 0 || write_file_at(context, "cgroup.freeze", "1") < 0) return -1;
  return 1;
}

int freeze_done(int events) {
  // Read through the polled descriptor: the read is what makes the next
  // change wake it.
  std::string text;
  if (read_whole(events, text) < 0) return -1;
  int frozen = events_state(text, "frozen");
  int busy = events_state(text, "populated");
  if (frozen < 0 || busy < 0) return -1;
  return frozen == 1 || busy == 0 ? 1 : 0;
}

int signal_frozen(int context, int signal) {
  if (signal < 0 || signal > kLastSignal) {
    errno = EINVAL;
    return -1;
  }
  return signal_frozen_processes(context, signal);
}

int end_freeze(int context) {
  // A context left frozen would stop its guest for good: the thaw's failure wins.
  if (write_file_at(context, "cgroup.freeze", "0") < 0) return -1;
  return unmark_freeze(context);
}

int Freeze::begin(int context) {
  context_ = OwnedFd(fcntl(context, F_DUPFD_CLOEXEC, 0));
  if (!context_.valid()) return -1;
  events_ = OwnedFd(open_events(context));
  if (!events_.valid()) return -1;
  int froze = begin_freeze(context);
  if (froze < 0) return -1;
  froze_ = froze == 1;
  deadline_ms_ = now_ms() + kFreezeLimitMs;
  return 0;
}

int Freeze::end() {
  if (!froze_) return 0;
  froze_ = false;
  return end_freeze(context_.get());
}

int signal_all(int context, int signal) {
  if (signal < 0 || signal > kLastSignal) {
    errno = EINVAL;
    return -1;
  }
  int froze = begin_freeze(context);
  if (froze < 0) return -1;
  int result = wait_frozen(context) < 0 ? -1 : signal_frozen_processes(context, signal);
  int error = errno;
  if (froze == 1 && end_freeze(context) < 0) return -1;
  errno = error;
  return result;
}

// ---- Name and first process ------------------------------------------------

int set_name(int context, std::string_view name) {
  return fsetxattr(context, kNameAttribute, name.data(), name.size(), 0);
}

int get_name(int context, std::string& name) {
  std::string value;
  if (get_attribute(context, kNameAttribute, value) < 0) return -1;
  name = std::move(value);
  return 0;
}

int set_first_process(int context, pid_t pid, std::uint64_t start_time) {
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  const std::string value = process_mark(pid, start_time);
  return fsetxattr(context, kFirstAttribute, value.data(), value.size(), 0);
}

int get_first_process(int context, pid_t& pid, std::uint64_t& start_time) {
  std::string value;
  if (get_attribute(context, kFirstAttribute, value) < 0) return -1;
  return parse_process_mark(value, pid, start_time);
}

// ---- The freeze mark --------------------------------------------------------

int mark_freeze(int context) {
  const std::string value = process_mark(getpid(), start_time_of(getpid()));
  return fsetxattr(context, kFreezerAttribute, value.data(), value.size(), 0);
}

int unmark_freeze(int context) {
  if (fremovexattr(context, kFreezerAttribute) == 0 || errno == ENODATA) return 0;
  return -1;
}

int thaw_abandoned(int context) {
  std::string value;
  if (get_attribute(context, kFreezerAttribute, value) < 0) return errno == ENODATA ? 0 : -1;
  pid_t owner = 0;
  std::uint64_t start_time = 0;
  // An unreadable mark is no ctxsim's that lives.
  if (parse_process_mark(value, owner, start_time) == 0 && start_time_of(owner) == start_time) return 0;
  std::string freeze;
  if (read_file_at(context, "cgroup.freeze", freeze) < 0) return -1;
  const bool frozen = freeze.substr(0, 1) == "1";
  if (frozen && write_file_at(context, "cgroup.freeze", "0") < 0) return -1;
  if (unmark_freeze(context) < 0) return -1;
  return frozen ? 1 : 0;
}

void thaw_abandoned(const Root& root) {
  std::vector<std::uint32_t> xids;
  list_contexts(root, xids);
  for (std::uint32_t xid : xids)
    if (OwnedFd context(open_context(root, xid)); context.valid()) thaw_abandoned(context.get());
}

}  // namespace cgroupkit
