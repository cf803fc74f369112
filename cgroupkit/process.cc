// SPDX-License-Identifier: ISC
// Processes through /proc and pidfds. Each /proc file is small and read
// whole; a process that is gone fails with ESRCH.
#include "cgroupkit/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "runtime/owned_fd.h"
#include "runtime/runtime.h"

namespace cgroupkit {
namespace {

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// Turns ENOENT, which a vanished /proc/PID directory gives, into ESRCH; other errors pass through
// unchanged, and it always returns -1 so callers can return it directly.
int gone_as_esrch() {
  if (errno == ENOENT) errno = ESRCH;
  return -1;
}

// A file of /proc/PID; ESRCH when the process is gone.
int read_proc(pid_t pid, const char* file, std::string& text) {
  // A pid below 1 names no process here, so it fails with ESRCH before any path is built or
  // opened.
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return read_file(proc_path(pid, file).c_str(), text) < 0 ? gone_as_esrch() : 0;
}

}  // namespace

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // CLOCK_MONOTONIC is not moved by wall-clock changes, so deadlines built on it hold; e.g. 5 s
  // and 250000000 ns gives 5250.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int read_whole(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buffer[4096];
  for (;;) {
    // Reading at offset out.size() resumes where the last read ended, whatever the descriptor's
    // file position; EINTR is retried and a zero-byte read is the end of the file.
    ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
    // The check follows the append: a 4097-byte file fails with limit 4096, while one of exactly
    // 4096 bytes passes on the next, empty read. On failure `out` keeps the partial text.
    if (out.size() > limit) {
      errno = EFBIG;
      return -1;
    }
  }
}

int read_file(const char* path, std::string& out, std::size_t limit) {
  quarnkit::OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return read_whole(fd.get(), out, limit);
}

// Fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: state (3), ppid (4), ... starttime (22).
int read_stat(pid_t pid, ProcessStat& stat) {
  std::string text;
  if (read_proc(pid, "stat", text) < 0) return -1;
  // The last ')' ends the command name even when the name holds one; with none, nothing is scanned
  // and the field count check fails with EBADMSG.
  std::size_t close_paren = text.rfind(')');
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close_paren == std::string::npos ? text.size() : close_paren + 1);
  // Field n of the stat line lands at fields[n - 3], so ppid (4) is fields[1] and starttime (22)
  // is fields[19]; twenty fields suffice.
  while (!rest.empty() && fields.size() < 20) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t ppid = 0;
  ProcessStat read;
  if (fields.size() < 20 || quarnkit::scan_bounded_unsigned(fields[1], 10, INT_MAX, &ppid) == -1 ||
      quarnkit::scan_bounded_unsigned(fields[19], 10, UINT64_MAX, &read.start_time) == -1) {
    errno = EBADMSG;
    return -1;
  }
  read.ppid = static_cast<pid_t>(ppid);
  // `stat` is written only after every field parsed, so a failed read leaves it untouched.
  stat = read;
  return 0;
}

std::uint64_t start_time_of(pid_t pid) {
  ProcessStat stat;
  // 0 stands for "could not be read"; errno tells why.
  return read_stat(pid, stat) == 0 ? stat.start_time : 0;
}

pid_t tgid_of(pid_t tid) {
  std::string text;
  if (read_proc(tid, "status", text) < 0) return -1;
  // The leading newline makes this match only a line that begins with "Tgid:". A digit found only
  // past that line's end makes start exceed end and fails with EBADMSG.
  std::size_t at = text.find("\nTgid:");
  std::size_t start = at == std::string::npos ? at : text.find_first_of("0123456789", at);
  std::size_t end = at == std::string::npos ? at : text.find('\n', at + 1);
  std::uint64_t tgid = 0;
  if (start == std::string::npos || start > end ||
      quarnkit::scan_bounded_unsigned(std::string_view(text).substr(start, end - start), 10, INT_MAX, &tgid) == -1) {
    errno = EBADMSG;
    return -1;
  }
  return static_cast<pid_t>(tgid);
}

// Each thread keeps its own children file, so every task is read; pids are appended to `children`,
// which is not cleared, and tokens that do not parse are skipped.
int children_of(pid_t tgid, std::vector<pid_t>& children) {
  std::string base = "/proc/" + std::to_string(tgid) + "/task/";
  std::vector<std::string> tids;
  quarnkit::OwnedFd tasks(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = tasks.valid() ? fdopendir(tasks.get()) : nullptr;
  if (dir == nullptr) return gone_as_esrch();
  // closedir() closes the descriptor, so the OwnedFd must not close it too.
  tasks.release();  // the stream owns it now
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') tids.emplace_back(entry->d_name);
  closedir(dir);
  for (const std::string& tid : tids) {
    std::string text;
    if (read_file((base + tid + "/children").c_str(), text) < 0) continue;  // a thread that ended meanwhile
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      std::uint64_t pid = 0;
      if (quarnkit::scan_bounded_unsigned(rest.substr(0, end), 10, INT_MAX, &pid) == 0)
        children.push_back(static_cast<pid_t>(pid));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  return 0;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  // A null info and zero flags send the signal as kill(2) would.
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace cgroupkit
