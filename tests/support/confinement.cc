// SPDX-License-Identifier: ISC
#include "tests/support/confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarnkit::testing {

// For depth 2 the directories are x, x/y, x/y/d and x/y/d/d, and the link is "x/y/d/d/" followed
// by 24 "../" and the target without its leading slash. The chain below base is depth + 2 levels
// deep; the 20 further steps climb above base toward the root, where extra ".." stay put.
std::string make_climbing_chain(const std::string& base, int depth, const std::string& target) {
  std::string chain = "x/y";
  mkdir((base + "/x").c_str(), 0755);
  mkdir((base + "/x/y").c_str(), 0755);
  for (int i = 0; i < depth; ++i) {
    chain += "/d";
    mkdir((base + "/" + chain).c_str(), 0755);
  }
  // Past the top of the chain, past base, and on to the system's root from
  // wherever a moved "y" went.
  std::string link = chain + "/";
  for (int i = 0; i < depth + 2 + 20; ++i) link += "../";
  return link + target.substr(1);
}

// If the pipe cannot be made, pid_ stays -1 and no child runs. The child makes one full round trip
// before it writes the mark, so the constructor returns only after a first move has happened.
DirectoryMover::DirectoryMover(const std::string& home, const std::string& away) : home_(home), away_(away) {
  int ready[2];
  if (pipe(ready) != 0) return;
  const char* here = home_.c_str();
  const char* there = away_.c_str();
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test killed for its time must not leave the mover spinning.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never arrive; comparing
    // getppid with the saved pid catches that case.
    if (getppid() != parent) _exit(1);
    close(ready[0]);
    rename(here, there);
    rename(there, here);
    if (write(ready[1], "m", 1) != 1) _exit(1);
    for (;;) {
      rename(here, there);
      rename(there, here);
    }
  }
  close(ready[1]);
  char mark;
  // A failed read means the child ended before the mark was written; pid_ -1 then keeps the
  // destructor from signalling it.
  if (pid_ > 0 && read(ready[0], &mark, 1) != 1) pid_ = -1;
  close(ready[0]);
}

// The kill can land between the two renames and leave the directory at away. lstat on home detects
// this, and the rename puts it back.
DirectoryMover::~DirectoryMover() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  struct stat status;
  if (lstat(home_.c_str(), &status) != 0) rename(away_.c_str(), home_.c_str());
}

// Each step runs only when the one before it succeeded, and error_ records the first failure with
// its errno text. Making "/" recursively private keeps the new mount from propagating out of the
// namespace that unshare gave this whole process.
PrivateMount::PrivateMount(const std::string& directory, const char* type) : directory_(directory) {
  mkdir(directory.c_str(), 0555);
  if (unshare(CLONE_NEWNS) != 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = std::string("private mounts: ") + std::strerror(errno);
  } else if (mount(type, directory.c_str(), type, MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    error_ = std::string("mount ") + type + ": " + std::strerror(errno);
  }
}

PrivateMount::~PrivateMount() {
  // Unmounts only after a successful mount; MNT_DETACH detaches the mount even while it is still
  // in use.
  if (error_.empty()) umount2(directory_.c_str(), MNT_DETACH);
}

std::string without_syscall_path() { return test_program_path("without_syscall"); }

// With number 42 and argv {"prog", "-x"}, the new argv is {"without_syscall", "42", <old path>,
// "prog", "-x"}, and the path becomes the helper's.
ProgramRun without_syscall(ProgramRun run, long number) {
  run.argv.insert(run.argv.begin(), {"without_syscall", std::to_string(number), run.path});
  run.path = without_syscall_path();
  return run;
}

}  // namespace quarnkit::testing
