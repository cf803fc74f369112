// SPDX-License-Identifier: ISC
// kill_at_temporary DIR PROGRAM [ARGS...]: runs PROGRAM (which keeps its
// process id through exec, as setpriv does) and kills it with SIGKILL the
// moment it opens a file it has just made in DIR whose name holds
// ".<its pid>.", as the temporary file of a dot-lock does. A fanotify
// permission event holds the runner inside that open until the signal is on
// its way, so it dies with the file made and nothing after: the instant a
// user's own kill, which nothing can catch, is worst placed.
// Exits 0 when it killed the program, 1 when the program ended on its own,
// 2 on a failure of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int fail(const char* what) {
  std::perror(what);
  return 2;
}

// The path of the file an event's descriptor names.
std::string path_of(int fd) {
  char path[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool is_own_temporary(const std::string& path, pid_t runner) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.find("." + std::to_string(runner) + ".") != std::string::npos;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR PROGRAM [ARGS...]\n", argc > 0 ? argv[0] : "kill_at_temporary");
    return 2;
  }
  int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (watch < 0) return fail("fanotify_init");
  if (fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, argv[1]) != 0)
    return fail("fanotify_mark");
  pid_t runner = fork();
  if (runner < 0) return fail("fork");
  if (runner == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int ended = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
  if (ended < 0) return fail("pidfd_open");

  bool killed = false;
  for (;;) {
    pollfd waiting[] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0) return fail("poll");
    if (waiting[0].revents & POLLIN) {
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t got = read(watch, buffer, sizeof buffer);
      if (got < 0) return fail("read");
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
        if (event->fd < 0) continue;
        if (!killed && event->pid == runner && is_own_temporary(path_of(event->fd), runner)) {
          kill(runner, SIGKILL);
          killed = true;
        }
        // Every open waits for its answer; all are let through.
        fanotify_response answer{event->fd, FAN_ALLOW};
        if (write(watch, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return fail("write");
        close(event->fd);
      }
    }
    if (waiting[1].revents & POLLIN) break;
  }
  int status = 0;
  if (waitpid(runner, &status, 0) != runner) return fail("waitpid");
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1;
}
