// SPDX-License-Identifier: ISC
#include "tests/ctxsim/guest_fixture.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cgroupkit/cgroup.h"
#include "tests/support/eventually.h"

namespace quarnkit::testing::guests {

namespace qt = quarnkit::testing;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string cgroup2_mount() {
  std::optional<std::string> mount = cgroupkit::cgroup2_mount_point(read_text("/proc/self/mountinfo"));
  return mount.value_or("");
}

// Wraps text in single quotes for sh, closing and reopening the quote around each embedded quote,
// so it's becomes 'it'\''s'.
std::string in_single_quotes(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string bin(const std::string& name) { return qt::program_path(name); }
std::string probe() { return qt::test_program_path("ctxsim-probe"); }

// The script reaches the tool and probe paths, the root and the dir only through the variables S,
// P, R, D and the others set here. From the confined-program environment, only the ASAN_ and
// UBSAN_ settings are passed on. The run is given 120 s.
qt::RunOutcome run_script(const std::string& script, const std::string& root, const std::string& dir) {
  qt::ProgramRun run;
  run.path = "/bin/sh";
  run.argv = {"sh", "-c", script};
  run.env = std::vector<std::string>{
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "S=" + bin("ctxsim"), "P=" + probe(), "R=" + root, "D=" + dir,
      "ENDWATCH=" + bin("endwatch"), "STAMPGUEST=" + bin("stampguest"), "NODEGATE=" + bin("nodegate"),
      "ANCHORSOCK=" + bin("anchorsock"), "NAMEBROKER=" + bin("namebroker")};
  for (const std::string& setting : qt::environment_for_confined_program())
    if (setting.starts_with("ASAN_") || setting.starts_with("UBSAN_")) run.env->push_back(setting);
  run.timeout_ms = 120000;
  return qt::run_program(run);
}

// Returns true when the pid file is empty or unreadable, or when pidfd_open fails. Otherwise it
// waits up to 60 s for the pidfd to become readable, which happens when the process exits, and
// reports whether it did.
bool ends(const std::string& pid_file) {
  std::string text = read_text(pid_file);
  if (text.empty()) return true;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(text), 0));
  if (pidfd < 0) return true;  // gone and reaped already
  pollfd exited{pidfd, POLLIN, 0};
  bool ended = poll(&exited, 1, 60000) == 1;
  close(pidfd);
  return ended;
}


// Without a cgroup2 mount or without euid 0, path_ stays empty, so the destructor and
// subdirectories act on nothing.
CgroupRoot::CgroupRoot() {
  std::string mount = cgroup2_mount();
  if (mount.empty() || geteuid() != 0) return;
  // A name no other test has, also one run in another pid namespace (the
  // fresh-host view) at the same time: process ids repeat across those.
  std::string path = mount + "/quarnkit-e2e-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) ADD_FAILURE() << path << ": " << std::strerror(errno);
  else path_ = path;
}

CgroupRoot::~CgroupRoot() {
  if (path_.empty()) return;
  // Kills, waits for and removes the subdirectories up to three times, so that a directory whose
  // rmdir failed in one round is tried again. Each directory gets up to 6000 waits of 1 ms, about
  // 6 s, for "populated 1" to clear.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> dirs = subdirectories();
    for (const std::string& dir : dirs) std::ofstream(dir + "/cgroup.kill") << "1";
    for (const std::string& dir : dirs) {
      for (int i = 0; i < 6000 && read_text(dir + "/cgroup.events").find("populated 1") != std::string::npos; ++i)
        usleep(1000);
      rmdir(dir.c_str());
    }
  }
  // The lock file goes after the root: a ctxsim still leaving may take the
  // lock until then, and once the root has gone it removes a file it made.
  cgroupkit::Root root;
  bool opened = cgroupkit::open_root(path_, root) == 0;
  rmdir(path_.c_str());
  if (opened) cgroupkit::remove_root_lock(root);
}

bool CgroupRoot::empty_of_contexts() const {
  // Polls through eventually until none of the checked subdirectories remains.
  return qt::eventually([this] { return subdirectories().empty(); });
}

std::vector<std::string> CgroupRoot::subdirectories() const {
  std::vector<std::string> dirs;
  // Only these five ids are looked for, so a context directory with any other name is neither
  // killed nor counted.
  for (int xid : {0, 1, 7, 42, 43})
    if (access((path_ + "/" + std::to_string(xid)).c_str(), F_OK) == 0) dirs.push_back(path_ + "/" + std::to_string(xid));
  return dirs;
}

}  // namespace quarnkit::testing::guests
