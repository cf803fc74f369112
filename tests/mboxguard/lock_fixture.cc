// SPDX-License-Identifier: ISC
#include "tests/mboxguard/lock_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "standalone/mboxguard/mail_lock.h"

namespace mboxguard::testing {

// Helpers for the lock tests. They give the "<pid>:<host>" identities that lock files hold, age
// files, and derive a mailbox's local lock name from its device and inode. A probe asks a fresh
// child which fcntl lock it would meet. ForkedLocker runs a body in a child, reads its ChildReport
// over one pipe, and keeps the child alive, still holding whatever it took, until a second pipe is
// closed.
std::string host_name() {
  char name[512] = {};
  // The zeroed buffer and the length one short keep the name terminated even if gethostname
  // truncates without a terminator.
  gethostname(name, sizeof name - 1);
  return name;
}

std::string own_identity() { return std::to_string(getpid()) + ":" + host_name(); }

// The child has been reaped, so its pid names no process unless it is reused.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

void set_age(const std::string& path, long seconds) {
  timeval times[2];
  // Access and modification times both go back `seconds` from now.
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_usec = times[1].tv_usec = 0;
  utimes(path.c_str(), times);
}

std::string local_lock_path(const std::string& dir, const std::string& mailbox) {
  struct stat st {};
  // If stat fails, st stays zeroed, so a missing mailbox yields "/.0.0".
  stat(mailbox.c_str(), &st);
  char name[64];
  std::snprintf(name, sizeof name, "/.%lx.%lx", static_cast<unsigned long>(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  return dir + name;
}

// A child is needed because F_GETLK never reports locks held by the asking process itself.
LockSeen lock_seen_by_another_process(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    LockSeen seen{-1, -1};
    int fd = open(path.c_str(), O_RDONLY);
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    // F_GETLK sets l_type to F_UNLCK when nothing would block a write lock; otherwise it gives the
    // holder's type and pid.
    if (fd >= 0 && fcntl(fd, F_GETLK, &query) == 0) seen = {query.l_type, query.l_pid};
    (void)!write(fds[1], &seen, sizeof seen);
    _exit(0);
  }
  close(fds[1]);
  LockSeen seen{-1, -1};
  if (read(fds[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = {-1, -1};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return seen;
}

ForkedLocker::ForkedLocker(const std::function<ChildReport()>& body) {
  int report_pipe[2], release_pipe[2];
  // On a pipe failure no child exists: pid_ stays -1, running_ false, and report_ keeps result -1.
  if (pipe(report_pipe) != 0 || pipe(release_pipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(report_pipe[0]);
    close(release_pipe[1]);
    ChildReport report = body();
    (void)!write(report_pipe[1], &report, sizeof report);
    char byte;
    (void)!read(release_pipe[0], &byte, 1);
    _exit(0);
  }
  running_ = pid_ > 0;
  close(report_pipe[1]);
  close(release_pipe[0]);
  release_fd_ = release_pipe[1];
  // A short read, for instance from a child that died in body, leaves a default report with result
  // -1.
  if (read(report_pipe[0], &report_, sizeof report_) != static_cast<ssize_t>(sizeof report_)) report_ = {};
  close(report_pipe[0]);
}

ForkedLocker::~ForkedLocker() { finish(); }

// Safe to call twice: the second call finds nothing to close or wait for.
void ForkedLocker::finish() {
  if (release_fd_ >= 0) close(release_fd_);
  release_fd_ = -1;
  if (running_) waitpid(pid_, nullptr, 0);
  running_ = false;
}

ChildReport take_both_locks(const std::string& mailbox, const std::string& local_dir) {
  ChildReport report;
  mail_lock* lock = mail_lock_new(mailbox.c_str(), local_dir.c_str());
  report.result = mail_lock_local(lock);
  // The dot-lock is tried only after the local lock succeeded; result is the last step's return, a
  // descriptor or -1.
  if (report.result == 0) report.result = mail_lock_dot(lock, false);
  report.error = errno;
  report.dot_held = lock->dot_path.held();
  return report;
}

std::function<ChildReport()> as_user(uid_t uid, const std::function<ChildReport()>& body) {
  return [uid, body] {
    // The group is changed first, because after setuid the process can no longer change it.
    if (setgid(uid) != 0 || setuid(uid) != 0) {
      ChildReport report;
      report.error = errno;
      return report;
    }
    return body();
  };
}

}  // namespace mboxguard::testing
