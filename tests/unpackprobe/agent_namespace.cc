// SPDX-License-Identifier: ISC
// unpackprobe-test-namespace SCRATCH AGENT PROGRAM [ARGS...]
//
// Runs PROGRAM in a private mount namespace in which the agent's fixed path
// holds AGENT (bind-mounted over it), or nothing at all when AGENT is "-".
// The host is never touched: a tmpfs is mounted over the agent's directory
// (or, when that directory does not exist, over its parent) inside the
// namespace, and every entry that was there before is linked back into the
// tmpfs through a bind mount of the original placed in SCRATCH, so the
// shell and the libraries below that directory stay reachable.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarnkit/build_settings.h"

namespace {

constexpr int kSetupFailed = 125;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "unpackprobe-test-namespace: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(kSetupFailed);
}

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SCRATCH AGENT|- PROGRAM [ARGS...]\n", argv[0]);
    return kSetupFailed;
  }
  const std::string scratch = argv[1];
  const std::string agent = argv[2];
  const std::string agent_dir = std::string(quarnkit::kPkgLibDir).substr(0, quarnkit::kPkgLibDir.size() - 1);
  const std::string agent_name = "unpackprobe-agent";
  const std::string agent_path = agent_dir + "/" + agent_name;

  // Nothing below may reach the host's mount table: stop at the first failure.
  if (unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");

  const bool dir_exists = is_directory(agent_dir);
  const std::string covered = dir_exists ? agent_dir : agent_dir.substr(0, agent_dir.rfind('/'));
  if (!is_directory(covered)) fail("no directory to cover at " + covered);
  const std::string original = scratch + "/covered-original";
  if (mkdir(original.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + original);
  if (mount(covered.c_str(), original.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind " + covered);
  if (mount("tmpfs", covered.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("tmpfs over " + covered);

  DIR* dir = opendir(original.c_str());
  if (dir == nullptr) fail("opendir " + original);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (dir_exists && name == agent_name) continue;  // an installed agent stays hidden
    if (symlink((original + "/" + name).c_str(), (covered + "/" + name).c_str()) != 0) fail("symlink " + name);
  }
  closedir(dir);
  if (!dir_exists && mkdir(agent_dir.c_str(), 0755) != 0) fail("mkdir " + agent_dir);

  if (agent != "-") {
    int fd = open(agent_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd == -1) fail("create " + agent_path);
    close(fd);
    if (mount(agent.c_str(), agent_path.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + agent);
  }
  execv(argv[3], argv + 3);
  fail(std::string("execv ") + argv[3]);
}
