// SPDX-License-Identifier: ISC
#include "tests/cgroupkit/cgroup_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/scratch.h"

namespace quarnkit::testing {
namespace {

// Milliseconds on the monotonic clock, so deadlines ignore changes to wall time; tv_sec 5 and
// tv_nsec 250000000 give 5250.
std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until the deadline: false when it passed.
bool poll_until(int fd, short events, std::int64_t deadline) {
  // The time left is worked out again each round, so a poll cut short by a signal (EINTR) resumes
  // with only what remains and the total never passes the deadline. A poll that timed out returns
  // 0, and the next round finds left <= 0.
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd wait{fd, events, 0};
    int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Removes the cgroup directories below `path` and `path` itself, deepest
// first; the files in them go with their directory.
void remove_cgroup_tree(const std::string& path) {
  // With FTW_DEPTH each directory is reported as FTW_DP after everything in it, so children are
  // removed before their parent. Other entries are skipped, and returning 0 keeps the walk going
  // when one rmdir fails.
  auto remove_directory = [](const char* entry, const struct stat*, int type, FTW*) {
    if (type == FTW_DP) rmdir(entry);
    return 0;
  };
  // FTW_PHYS keeps the walk from following symbolic links; 16 bounds the descriptors nftw holds
  // open at once.
  nftw(path.c_str(), remove_directory, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

Pipe::Pipe() {
  int ends[2];
  // O_CLOEXEC keeps the ends out of programs a child execs. When pipe2 fails, both members stay
  // default-built.
  if (pipe2(ends, O_CLOEXEC) == 0) {
    read_end = quarnkit::OwnedFd(ends[0]);
    write_end = quarnkit::OwnedFd(ends[1]);
  }
}

int read_byte(int fd) {
  // Readiness is awaited first, so a silent writer costs at most kPatienceMs. End of data (read
  // returning 0) and errors both give -1; the byte is unsigned, so 0xFF comes back as 255 and
  // never as -1.
  if (!poll_until(fd, POLLIN, now_ms() + kPatienceMs)) return -1;
  unsigned char byte = 0;
  ssize_t n;
  do n = read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? byte : -1;
}

bool read_value(int fd, void* value, std::size_t size) {
  // A short read fails: with size 4, a read of 2 bytes returns false rather than leaving half a
  // value.
  if (!poll_until(fd, POLLIN, now_ms() + kPatienceMs)) return false;
  ssize_t n;
  do n = read(fd, value, size);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

void write_byte(int fd, char byte) {
  ssize_t n;
  // Only EINTR is retried; any other failure is dropped silently.
  do n = write(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
}

std::string read_cgroup_file(int dir, const char* name) {
  quarnkit::OwnedFd fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (fd.valid() && (n = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

bool write_cgroup_file(int dir, const char* name, const std::string& text) {
  quarnkit::OwnedFd fd(openat(dir, name, O_WRONLY | O_CLOEXEC));
  // One write must take the whole text; a partial write counts as a refusal.
  return fd.valid() && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool wait_for_event(int dir, const char* key, bool value) {
  quarnkit::OwnedFd events(openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return false;
  // The line looked for, e.g. "populated 0" for key populated and value false.
  const std::string line = std::string(key) + (value ? " 1" : " 0");
  const std::int64_t deadline = now_ms() + kPatienceMs;
  for (;;) {
    // Read through the polled descriptor, so the next change wakes it.
    std::string text;
    char buffer[256];
    ssize_t n;
    // pread at offset text.size() reads the file from its start each round, without moving the
    // descriptor's offset.
    while ((n = pread(events.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    // Prefixing a line feed lets the first line match like the others, and the trailing one
    // demands the whole line. So "frozen 1" never matches inside "unfrozen 1" or "frozen 10", and
    // a last line without a line feed is not found.
    if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return true;
    // cgroup.events reports a change as POLLPRI; a wake with no match loops back to read the file
    // again.
    if (!poll_until(events.get(), POLLPRI, deadline)) return false;
  }
}

void CgroupTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
  // Without root or a cgroup2 mount the test is skipped, not failed; the mount point comes from
  // this process's own mountinfo.
  std::optional<std::string> mount = cgroupkit::cgroup2_mount_point(read_whole_file("/proc/self/mountinfo"));
  if (!mount) GTEST_SKIP() << "no cgroup2 file system is mounted";
  // A name no other test has, also one run in another pid namespace (the
  // fresh-host view) at the same time: process ids repeat across those.
  std::string dir = *mount + "/quarnkit-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so dir afterwards holds the
  // directory's real name.
  ASSERT_NE(mkdtemp(dir.data()), nullptr) << dir << ": " << std::strerror(errno);
  ASSERT_EQ(cgroupkit::open_root(dir, root_), 0) << dir << ": " << std::strerror(errno);
  // Processes orphaned in a context come to the test to be reaped, not to
  // an init that may leave them as zombies.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void CgroupTest::TearDown() {
  // Order matters here. Children are killed, the whole tree is killed through cgroup.kill and
  // waited on until empty, and all are reaped; only then are directories removed, since rmdir does
  // not remove a cgroup that still holds processes.
  for (pid_t pid : children_) kill(pid, SIGKILL);
  if (root_.fd.valid()) {
    // cgroup.kill of the root reaches every context below it.
    EXPECT_TRUE(write_cgroup_file(root_.fd.get(), "cgroup.kill", "1"));
    EXPECT_TRUE(wait_for_event(root_.fd.get(), "populated", false)) << "processes left in " << root_.path;
  }
  for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  children_.clear();
  // Reaps whatever else was left as this process's child, including orphans that came through the
  // subreaper setting.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (root_.fd.valid()) {
    root_.fd.reset();
    remove_cgroup_tree(root_.path);
    cgroupkit::remove_root_lock(root_);
    EXPECT_NE(access(root_.path.c_str(), F_OK), 0) << root_.path << " is left";
  }
}

pid_t CgroupTest::start_child(const std::function<int()>& body) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The death signal is set after fork, so a parent that died before that point would never send
    // it. Comparing getppid with the pid saved before fork catches that case.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // _exit leaves without running the forked copy's exit handlers or flushing its copied buffers.
    _exit(body());
  }
  // Only real children are recorded for TearDown; a failed fork's -1 goes back to the caller.
  if (pid > 0) children_.push_back(pid);
  return pid;
}

int CgroupTest::wait_child(pid_t pid) {
  int status = -1;
  // Retries only on EINTR; if waitpid fails otherwise, status stays -1. The pid is forgotten
  // either way, so TearDown neither kills it nor waits for it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  return status;
}

int CgroupTest::errno_in_context(int context, const std::function<int()>& action) {
  Pipe go, result;
  // The child waits for 'g' before it runs action, so action runs only once the child sits in the
  // context; 'x' makes it exit 1 without running action.
  pid_t pid = start_child([&] {
    if (read_byte(go.read_end.get()) != 'g') return 1;
    int error = action();
    return write(result.write_end.get(), &error, sizeof error) == sizeof error ? 0 : 1;
  });
  if (pid < 0) return -1;
  bool placed = cgroupkit::move_process(context, pid) == 0;
  write_byte(go.write_end.get(), placed ? 'g' : 'x');
  int error = -1;
  // If the child was not placed, or no whole answer came within kPatienceMs, the result is -1. The
  // child is reaped in every case that reaches here.
  if (!placed || !read_value(result.read_end.get(), &error, sizeof error)) error = -1;
  wait_child(pid);
  return error;
}

}  // namespace quarnkit::testing
