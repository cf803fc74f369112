// SPDX-License-Identifier: ISC
// Any text read as mountinfo, /proc/PID/cgroup or cgroup.events gives
// answers that the text holds, and a hierarchy path is taken for a context
// only when it names one below the root exactly as make_context writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroupkit/cgroup.h"

namespace {

namespace cg = cgroupkit;

void check(bool condition) {
  if (!condition) std::abort();
}

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

void check_mounts(std::string_view text) {
  const std::vector<cg::Cgroup2Mount> mounts = cg::cgroup2_mounts(text);
  for (const cg::Cgroup2Mount& mount : mounts) check(absolute(mount.root) && absolute(mount.mount_point));
  std::optional<std::string> first = cg::cgroup2_mount_point(text);
  check(first.has_value() == !mounts.empty());
  check(!first || *first == mounts.front().mount_point);
  // Without escapes, a mount point is a piece of the text as it stands.
  if (text.find('\\') == std::string_view::npos)
    for (const cg::Cgroup2Mount& mount : mounts) check(text.find(mount.mount_point) != std::string_view::npos);
  // Any directory of a found mount has a hierarchy path, and it is absolute.
  for (const cg::Cgroup2Mount& mount : mounts) {
    std::optional<std::string> hierarchy = cg::hierarchy_path(mounts, mount.mount_point + "/x");
    check(hierarchy && absolute(*hierarchy));
  }
}

void check_proc_cgroup(std::string_view text) {
  std::optional<std::string> path = cg::unified_path(text);
  if (!path) return;
  check(absolute(*path) && path->find('\n') == std::string::npos);
  check(text.find("0::" + *path) != std::string_view::npos);
}

void check_events(std::string_view text) {
  for (std::string_view key : {"populated", "frozen"}) {
    std::optional<bool> flag = cg::events_flag(text, key);
    if (!flag) continue;
    const std::string line = std::string(key) + (*flag ? " 1" : " 0");
    check(("\n" + std::string(text) + "\n").find("\n" + line + "\n") != std::string::npos);
  }
}

// The text split at its first line feed: a root, then a path.
void check_xid(std::string_view text) {
  std::size_t split = text.find('\n');
  if (split == std::string_view::npos) return;
  const std::string_view root = text.substr(0, split);
  const std::string path(text.substr(split + 1));
  std::optional<std::uint32_t> xid = cg::xid_of_path(root, path);
  if (xid) {
    // Below the root, never the host, and named as make_context names it.
    const std::string below = std::string(without_trailing_slashes(root)) + "/" + std::to_string(*xid);
    check(absolute(root) && *xid != 0);
    check(path.compare(0, below.size(), below) == 0);
    check(path.size() == below.size() || path[below.size()] == '/');
    check(cg::xid_of_path(root, path + "/sub") == xid);
  }
  // Whatever the root, the directories make_context names are found.
  if (absolute(root)) {
    const std::uint32_t number = static_cast<std::uint32_t>(path.size() * 2654435761u) | 1u;
    const std::string made = std::string(without_trailing_slashes(root)) + "/" + std::to_string(number);
    check(cg::xid_of_path(root, made) == number);
    check(!cg::xid_of_path(root, root));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_mounts(text);
  check_proc_cgroup(text);
  check_events(text);
  check_xid(text);
  return 0;
}
