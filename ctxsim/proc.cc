// SPDX-License-Identifier: ISC
// Reading processes from /proc. Each file is small and read whole; a
// process that is gone reads as nothing.
#include "ctxsim/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace ctxsim {
namespace {

// Reads the whole file into `out` and stops once it holds more than 65536 bytes; it returns false
// only when open fails, so a read error after opening still returns true with whatever was read.
bool read_small_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;
  }
  close(fd);
  return true;
}

}  // namespace

// Fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: state (3), ppid (4), ... starttime (22).
std::optional<StatInfo> read_stat(pid_t pid) {
  std::string text;
  if (pid <= 0 || !read_small_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  // The last ')' ends the command name, whatever blanks or parentheses the name holds.
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close_paren + 1);
  // Field i here is stat field i+3, so 20 fields reach starttime: fields[1] is ppid (4) and
  // fields[19] is starttime (22).
  while (!rest.empty() && fields.size() < 20) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20) return std::nullopt;
  StatInfo info;
  std::uint64_t ppid = 0;
  // The INT_MAX bound on ppid keeps the cast to pid_t below in range.
  if (quarnkit::scan_bounded_unsigned(fields[1], 10, INT_MAX, &ppid) == -1 || quarnkit::scan_bounded_unsigned(fields[19], 10, UINT64_MAX, &info.start_time) == -1) {
    return std::nullopt;
  }
  info.ppid = static_cast<pid_t>(ppid);
  return info;
}

// Returns -1 when the thread is gone or the line cannot be read; the leading newline matches
// "Tgid:" only at the start of a line.
pid_t tgid_of(pid_t tid) {
  std::string text;
  if (tid <= 0 || !read_small_file("/proc/" + std::to_string(tid) + "/status", text)) return -1;
  std::size_t at = text.find("\nTgid:");
  if (at == std::string::npos) return -1;
  std::size_t start = text.find_first_of("0123456789", at);
  std::size_t end = text.find('\n', at + 1);
  // A first digit past the end of the Tgid line means that line has no number.
  if (start == std::string::npos || start > end) return -1;
  std::uint64_t tgid = 0;
  if (quarnkit::scan_bounded_unsigned(std::string_view(text).substr(start, end - start), 10, INT_MAX, &tgid) == -1) return -1;
  return static_cast<pid_t>(tgid);
}

// Each thread's children file lists only the children that thread made, so every thread is read; a
// process that is gone yields an empty list.
std::vector<pid_t> children_of(pid_t tgid) {
  std::vector<pid_t> children;
  std::string base = "/proc/" + std::to_string(tgid) + "/task/";
  std::vector<std::string> tids;
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tids.emplace_back(entry->d_name);
    closedir(dir);
  }
  for (const std::string& tid : tids) {
    std::string text;
    if (!read_small_file(base + tid + "/children", text)) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      std::uint64_t pid = 0;
      // A token that does not scan as a number is skipped.
      if (quarnkit::scan_bounded_unsigned(rest.substr(0, end), 10, INT_MAX, &pid) == 0) children.push_back(static_cast<pid_t>(pid));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  return children;
}

// Returns the new descriptor, or -1 with errno from the raw syscall.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace ctxsim
