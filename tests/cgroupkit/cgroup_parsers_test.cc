// SPDX-License-Identifier: ISC
// Reading the kernel's cgroup texts: mountinfo, /proc/PID/cgroup,
// cgroup.events, and which context a hierarchy path stands for. No root,
// no cgroup file system.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cgroupkit/cgroup.h"

namespace {

namespace cg = cgroupkit;

// Two lines of a hybrid layout as this kind of host shows them: a tmpfs of
// v1 hierarchies with the unified one mounted inside it.
constexpr char kHybrid[] =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "36 31 0:33 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
// The cgroup2 file system mounted twice on /sys/fs/cgroup, once with options and once without;
// both name the same place.
constexpr char kUnified[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "90 30 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw\n";

// In each mountinfo line, the file system type is the first field after the lone "-" that ends the
// optional fields. The mount point is the fifth field, with the escapes \040 (blank), \011 (tab)
// and \134 (backslash) turned back into their characters.
TEST(CtxsimCgroupText, FindsTheCgroup2MountInMountinfo) {
  struct Case {
    const char* behaviour;
    const char* mountinfo;
    std::optional<std::string> mount_point;
  };
  // A line whose type is cgroup2 gives its mount point. Lines cut short or without a separator are
  // passed over, and a tmpfs named or optioned cgroup2 does not count.
  const Case cases[] = {
      {"hybrid layout", kHybrid, "/sys/fs/cgroup/unified"},
      {"unified layout, the first of two on one place", kUnified, "/sys/fs/cgroup"},
      {"blanks, tabs and backslashes are escaped",
       "50 1 0:40 / /mnt/my\\040cg\\011x\\134y rw - cgroup2 none rw\n", "/mnt/my cg\tx\\y"},
      {"a backslash without three octal digits stays", "50 1 0:40 / /mnt/a\\08\\4 rw - cgroup2 none rw",
       "/mnt/a\\08\\4"},
      {"no optional fields, no final line feed", "50 1 0:40 / /c rw - cgroup2 none rw", "/c"},
      {"several optional fields", "50 1 0:40 / /c rw shared:1 master:2 propagate_from:3 - cgroup2 none rw",
       "/c"},
      {"v1 hierarchies only", "36 31 0:33 / /sys/fs/cgroup/devices rw - cgroup cgroup rw,devices\n",
       std::nullopt},
      {"a mount point named cgroup2 is no cgroup2", "60 1 0:50 / /cgroup2 rw - tmpfs cgroup2 rw\n",
       std::nullopt},
      {"the type is the field after the separator, not an option", "60 1 0:50 / /x rw - tmpfs tmpfs cgroup2\n",
       std::nullopt},
      {"a line cut short", "60 1 0:50 / /x rw - cgroup2", std::nullopt},
      {"no separator", "60 1 0:50 / /x rw cgroup2 cgroup2 rw\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(cg::cgroup2_mount_point(c.mountinfo), c.mount_point);
  }
}

// Each entry pairs the hierarchy path a mount shows at its top with the place it is mounted. A
// directory's hierarchy path swaps the mount point for that root: /run/delegated/contexts gives
// /system.slice/ctxsim.service/contexts.
TEST(CtxsimCgroupText, HierarchyPathOfADirectoryFollowsItsMount) {
  const std::vector<cg::Cgroup2Mount> mounts = {
      {"/", "/sys/fs/cgroup/unified"},
      {"/system.slice/ctxsim.service", "/run/delegated"},
      {"/", "/"},
      {"/", "/over"},
      {"/shadowed", "/over"},  // mounted later on the same place, so it is what is seen
  };
  struct Case {
    const char* path;
    std::optional<std::string> hierarchy;
  };
  // Mount points match whole components only. /sys/fs/cgroup/unified2 is not below
  // /sys/fs/cgroup/unified, so it falls to the mount on "/", which keeps it as it is; a trailing
  // slash is dropped.
  const Case cases[] = {
      {"/sys/fs/cgroup/unified", "/"},
      {"/sys/fs/cgroup/unified/quarnkit", "/quarnkit"},
      {"/sys/fs/cgroup/unified/quarnkit/", "/quarnkit"},
      {"/sys/fs/cgroup/unified2/quarnkit", "/sys/fs/cgroup/unified2/quarnkit"},  // below "/", not "unified"
      {"/run/delegated/contexts", "/system.slice/ctxsim.service/contexts"},
      {"/run/delegated", "/system.slice/ctxsim.service"},
      {"/over/x", "/shadowed/x"},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cg::hierarchy_path(mounts, c.path), c.hierarchy) << c.path;
  // A path no mount covers, or an empty mount list, gives no answer.
  EXPECT_EQ(cg::hierarchy_path({{"/", "/sys/fs/cgroup"}}, "/tmp/x"), std::nullopt);
  EXPECT_EQ(cg::hierarchy_path({}, "/sys/fs/cgroup"), std::nullopt);
}

// Lines of /proc/PID/cgroup read id:controllers:path. Only the line starting exactly "0::" with a
// path beginning "/" is the unified one, and a trailing " (deleted)" is cut off.
TEST(CtxsimCgroupText, UnifiedPathOfAProcess) {
  struct Case {
    const char* behaviour;
    const char* text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"unified layout", "0::/quarnkit/42\n", "/quarnkit/42"},
      {"after v1 lines", "12:devices:/x\n4:memory:/a/b\n1:name=systemd:/user.slice\n0::/quarnkit/7\n",
       "/quarnkit/7"},
      {"the top of the hierarchy", "0::/\n", "/"},
      {"a removed cgroup", "0::/quarnkit/42 (deleted)\n", "/quarnkit/42"},
      {"a colon inside the path", "0::/a:b\n", "/a:b"},
      {"no final line feed", "0::/a", "/a"},
      {"v1 lines only", "12:devices:/x\n4:memory:/a\n", std::nullopt},
      {"a v1 hierarchy numbered 10 is not the unified one", "10::/x\n", std::nullopt},
      {"a controller on the 0 line is not the unified one", "0:cpu:/x\n", std::nullopt},
      {"not a path", "0::quarnkit\n", std::nullopt},
      {"empty path", "0::\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(cg::unified_path(c.text), c.path);
  }
}

// A flag counts only when its key starts a line and is followed by exactly one blank and then 0 or
// 1, with that digit ending the line or the text.
TEST(CtxsimCgroupText, FlagsOfCgroupEvents) {
  struct Case {
    const char* events;
    const char* key;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"populated 1\nfrozen 0\n", "populated", true},
      {"populated 1\nfrozen 0\n", "frozen", false},
      {"populated 0\nfrozen 1\n", "frozen", true},
      {"populated 0", "populated", false},
      {"populated 0\n", "frozen", std::nullopt},
      {"unpopulated 1\n", "populated", std::nullopt},  // a longer key that ends like it
      {"populated 1x\n", "populated", std::nullopt},
      {"populated 2\n", "populated", std::nullopt},
      {"populated  1\n", "populated", std::nullopt},
      {"populated\n", "populated", std::nullopt},
      {"", "populated", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cg::events_flag(c.events, c.key), c.flag) << c.events << c.key;
}

// The context is the first component below the root, read as a decimal number from 1 to 4294967295
// with no sign, blank or leading zero. Deeper components do not change it: /quarnkit/42/sub/deeper
// is still 42.
TEST(CtxsimCgroupText, ContextOfAHierarchyPath) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::uint32_t> xid;
  };
  const Case cases[] = {
      {"/quarnkit", "/quarnkit/42", 42},
      {"/quarnkit", "/quarnkit/42/sub", 42},
      {"/quarnkit", "/quarnkit/42/sub/deeper", 42},
      {"/quarnkit/", "/quarnkit/42", 42},
      {"/quarnkit", "/quarnkit/4294967295", 4294967295u},
      {"/", "/42", 42},  // a root at the top of the hierarchy
      {"/a/b", "/a/b/1", 1},
      // The host, not a context.
      {"/quarnkit", "/quarnkit", std::nullopt},
      {"/quarnkit", "/quarnkit/", std::nullopt},
      {"/quarnkit", "/", std::nullopt},
      {"/quarnkit", "/user.slice/42", std::nullopt},
      {"/quarnkit", "/42", std::nullopt},
      {"/quarnkit", "/quarnkit2/5", std::nullopt},
      {"/quarnkit", "/quarnkit5", std::nullopt},
      // A sibling whose name goes on from the root's: its character after
      // the root's name would read as context 2.
      {"/quarnkit", "/quarnkit12", std::nullopt},
      {"/quarnkit", "/quarnkit12/5", std::nullopt},
      {"/quarnkit/", "/quarnkit12", std::nullopt},
      {"/quarnkit", "/other/quarnkit/5", std::nullopt},
      {"/quarnkit/42", "/quarnkit/4", std::nullopt},
      {"/", "/system.slice", std::nullopt},
      // Names make_context never writes.
      {"/quarnkit", "/quarnkit/0", std::nullopt},
      {"/quarnkit", "/quarnkit/042", std::nullopt},
      {"/quarnkit", "/quarnkit/00", std::nullopt},
      {"/quarnkit", "/quarnkit/4294967296", std::nullopt},
      {"/quarnkit", "/quarnkit/99999999999", std::nullopt},
      {"/quarnkit", "/quarnkit/abc", std::nullopt},
      {"/quarnkit", "/quarnkit/42abc", std::nullopt},
      {"/quarnkit", "/quarnkit/+42", std::nullopt},
      {"/quarnkit", "/quarnkit/-1", std::nullopt},
      {"/quarnkit", "/quarnkit/ 42", std::nullopt},
      {"/quarnkit", "/quarnkit/0x2a", std::nullopt},
      {"/quarnkit", "/quarnkit//42", std::nullopt},
      // Not hierarchy paths at all.
      {"quarnkit", "quarnkit/42", std::nullopt},
      {"", "/42", std::nullopt},
      {"/quarnkit", "", std::nullopt},
  };
  // Root and path are printed on failure, since these rows carry no description.
  for (const Case& c : cases) EXPECT_EQ(cg::xid_of_path(c.root, c.path), c.xid) << c.root << " " << c.path;
}

}  // namespace

// The lock of a root is found from its hierarchy path alone, by whoever
// removes the root; paths that differ never share a lock.
TEST(CtxsimCgroupParsers, RootLockNames) {
  // Each '%' becomes %25 and each '/' becomes %2F, so /a/b gives %2Fa%2Fb and /a%2Fb gives
  // %2Fa%252Fb, which differ.
  const std::string dir = "/run/quarnkit/roots/";
  EXPECT_EQ(cgroupkit::root_lock_path("/quarnkit"), dir + "%2Fquarnkit");
  EXPECT_EQ(cgroupkit::root_lock_path("/a%2Fb"), dir + "%2Fa%252Fb");
  EXPECT_NE(cgroupkit::root_lock_path("/a/b"), cgroupkit::root_lock_path("/a%2Fb"));
  // Too long for a file name: a hash, the same every time.
  const std::string deep(300, 'x');
  // A path of 301 characters gives a name of at most 16 characters after the directory, with no
  // '%', and the same name on every call.
  std::string hashed = cgroupkit::root_lock_path("/" + deep);
  EXPECT_EQ(hashed, cgroupkit::root_lock_path("/" + deep));
  EXPECT_EQ(hashed.find('%'), std::string::npos);
  EXPECT_LE(hashed.size() - dir.size(), 16u);
}
