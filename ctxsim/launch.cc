// SPDX-License-Identifier: ISC
// Starting the command under the filter and serving it: the fork, the
// command's side (mount namespace, filter, exec), the hand-over of its
// listener, and the detached copy that serves what the command left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runtime/owned_fd.h"
#include "runtime/runtime.h"
#include "ctxsim/cgroup_contexts.h"
#include "ctxsim/fd_passing.h"
#include "ctxsim/filter.h"
#include "ctxsim/mounts.h"
#include "cgroupkit/process.h"
#include "ctxsim/signals.h"
#include "ctxsim/supervisor.h"
#include "ctxsim/launch.h"

namespace ctxsim {
namespace {

using quarnkit::Label;

// The last message of the command's side: the listener itself.
constexpr std::string_view kListenerMark = "l";

// `socket` is the command's side, closed before the exec.
[[noreturn]] void run_command(const Scenario& scenario, char* const* command, quarnkit::OwnedFd socket) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!scenario.binds.empty()) set_up_binds(scenario.binds, socket.get());
  // The supervisor gets its own copy of the listener; the command keeps none.
  quarnkit::OwnedFd listener(install_filter(scenario.backend == Backend::memory));
  quarnkit::die_on_error(send_fd(socket.get(), listener.get(), kListenerMark) != 0, "sendmsg()");
  listener.reset();
  // The command runs once the supervisor has placed it in its start
  // context, so nothing it starts is born elsewhere. A supervisor that died
  // meanwhile closes the socket: its listener is gone too, and the calls
  // fail as on a kernel without the extension.
  char placed;
  while (read(socket.get(), &placed, 1) < 0 && errno == EINTR) {
  }
  socket.reset();
  exec_command(command);
}

// Takes the child's reports, then its listener; none when the child ended
// before sending it.
quarnkit::OwnedFd receive_listener(int socket, std::vector<MadeEntry>& made) {
  for (;;) {
    std::string data;
    quarnkit::OwnedFd fd = receive_fd(socket, data);
    if (!fd.valid() || data == kListenerMark) return fd;
    made.push_back(MadeEntry{std::move(fd), data.front(), data.substr(1)});
  }
}

}  // namespace

void detach() {
  setsid();
  quarnkit::OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return;  // the standard descriptors stay as they are
  for (int fd = 0; fd <= 2; ++fd) dup2(null.get(), fd);
  if (null.get() <= 2) null.release();  // a standard descriptor now
}

void exec_command(char* const* command) {
  execvp(command[0], command);
  int error = errno;
  quarnkit::report_failure(Label(command[0]));
  _exit(error == ENOENT ? kNotFound : kCannotExecute);
}

namespace {

// A copy that only removes the made entries holds nothing else: the
// listener, the log, the backend's would outlive ctxsim there. (The copy
// ends with _exit, so its OwnedFds never close these again.)
void keep_only_made(const std::vector<MadeEntry>& made) {
  std::vector<unsigned> kept;
  for (const MadeEntry& entry : made) kept.push_back(static_cast<unsigned>(entry.fd.get()));
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (unsigned fd : kept) {
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0U);
    from = std::max(from, fd + 1);
  }
  syscall(SYS_close_range, from, ~0U, 0U);
}

// The descriptors ctxsim was started with beyond the standard three: the
// command's to inherit, nothing the keeper needs (one held there could keep
// a caller's pipe open after the command's tree has closed it).
std::vector<int> inherited_descriptors() {
  std::vector<int> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return found;
  while (const dirent* entry = readdir(dir.get())) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir.get())) found.push_back(fd);
  }
  return found;
}

// Removes the made entries now, or, when another ctxsim still uses one of
// them, leaves a detached process that waits for it and removes the rest.
void remove_made_soon(std::vector<MadeEntry>& made) {
  if (remove_made(made, false) || fork() != 0) return;
  keep_only_made(made);
  detach();
  remove_made(made, true);
  _exit(0);
}

}  // namespace

int run_supervised(const Scenario& scenario, char* const* command) {
  std::int64_t start_ms = cgroupkit::now_ms();
  const std::vector<int> inherited = inherited_descriptors();
  quarnkit::OwnedFd log;
  if (!scenario.log_path.empty()) {
    log = quarnkit::OwnedFd(open(scenario.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid()) {
      quarnkit::report_failure(Label::quoted("open", scenario.log_path));
      return quarnkit::kProgram.fatal_status;
    }
  }
  // Every tracked process holds a pidfd; a large tree needs more than the
  // usual 1024 descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The forwarded signals are taken through a signalfd and passed on.
  sigset_t forwarded = forwarded_signals();
  sigprocmask(SIG_BLOCK, &forwarded, nullptr);

  // Contexts as cgroups need the hierarchy; the memory backend is made by
  // the supervisor over its own process tree.
  std::unique_ptr<Contexts> contexts;
  if (scenario.backend == Backend::cgroup) {
    contexts = make_cgroup_contexts(scenario);
    if (!contexts) return quarnkit::kProgram.fatal_status;
  }

  // Processes are followed through pidfds; without them nothing works.
  if (!quarnkit::OwnedFd(cgroupkit::pidfd_open(getpid())).valid()) {
    quarnkit::report_failure("pidfd_open()");
    return quarnkit::kProgram.fatal_status;
  }

  // The tree's orphans come to ctxsim rather than to a process outside the
  // tree, so the memory backend never takes one for the host's (and reaps
  // them).
  if (scenario.backend == Backend::memory && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    quarnkit::report_failure("prctl()");
    return quarnkit::kProgram.fatal_status;
  }

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    quarnkit::report_failure("socketpair()");
    return quarnkit::kProgram.fatal_status;
  }
  quarnkit::OwnedFd ours(sockets[0]), theirs(sockets[1]);
  pid_t child = fork();
  if (child < 0) {
    quarnkit::report_failure("fork()");
    return quarnkit::kProgram.fatal_status;
  }
  if (child == 0) {
    ours.reset();
    run_command(scenario, command, std::move(theirs));
  }
  theirs.reset();
  std::vector<MadeEntry> made;
  quarnkit::OwnedFd listener = receive_listener(ours.get(), made);
  int status = 0;
  if (!listener.valid()) {
    ours.reset();
    // The child failed before its filter was in place and said why.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    remove_made_soon(made);
    return WIFEXITED(status) ? WEXITSTATUS(status) : quarnkit::kProgram.fatal_status;
  }

  Supervisor supervisor(scenario, std::move(listener), std::move(log), start_ms, std::move(contexts));
  supervisor.start(child);
  quarnkit::write_all(ours.get(), "p");
  ours.reset();
  bool tree_left = false;
  status = supervisor.serve_command(child, tree_left);
  int result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (supervisor.log_failed()) result = quarnkit::kProgram.fatal_status;
  if (tree_left) {
    // The keeper's copies of the supervisor's descriptors are its own (it
    // needs them all: it serves on) and go when it ends; ours, when we return.
    pid_t keeper = fork();
    if (keeper == 0) {
      detach();
      for (int fd : inherited) quarnkit::OwnedFd(fd).reset();  // the keeper's copies
      supervisor.serve_rest();
      remove_made(made, true);
      _exit(0);
    }
  } else {
    remove_made_soon(made);
  }
  return result;
}

}  // namespace ctxsim
