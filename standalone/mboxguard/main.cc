// SPDX-License-Identifier: ISC
// mboxguard: runs a program while holding the locks of a mail file.
//
//   mboxguard [-r] [-t time] mailfile program [args]...
//
// It takes the local lock, the dot-lock and the mailbox's fcntl lock,
// retrying every 5 seconds (for 300 seconds, or "-t" seconds), starts the
// program with the caller's real user and group ids, waits for it, releases
// the locks and exits with the program's status. 75 means the program did not
// run to a normal end: no lock within the time, a termination signal while
// the locks were sought, no mail file, or the program ended by a signal.
//
// Installed set-group-id (group mail), it makes dot-locks in a mail spool
// that only that group may write; the group is held only around the calls
// that create and remove them (see mail_group.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "standalone/mboxguard/attempts.h"
#include "standalone/mboxguard/mail_group.h"

namespace {

constexpr const char* kUsage = "Usage: %s [-r] [-t time] mailfile program [args]...\n";
constexpr int kUsageStatus = 1;
constexpr int kCannotStartStatus = 1;

// Opens "/dev/null" on each closed standard descriptor: a lock file opened
// later would otherwise take its number, and the messages meant for it would
// land in that file. -1 with errno when "/dev/null" cannot be opened.
int open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, so "/dev/null" lands on this one;
    // the guarded program inherits it.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1) return -1;
  }
  return 0;
}

void pause_between_attempts(unsigned milliseconds) {
  struct timespec pause {};
  pause.tv_sec = milliseconds / 1000;
  pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  nanosleep(&pause, nullptr);
}

void set_signal_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// The program runs with the caller's real ids, never with privileges the
// runner may have been installed with: if dropping them fails it does not
// run at all. The saved group id goes too, or the program could take the
// runner's group back.
[[noreturn]] void run_program(char* const* program_argv) {
  if (mboxguard::mail_group_drop_for_good() != 0) {
    std::perror("setresgid");
    _exit(kCannotStartStatus);
  }
  if (setgid(getgid()) != 0) {
    std::perror("setgid");
    _exit(kCannotStartStatus);
  }
  if (setuid(getuid()) != 0) {
    std::perror("setuid");
    _exit(kCannotStartStatus);
  }
  mboxguard::restore_default_signals();
  execvp(program_argv[0], program_argv);
  std::perror(program_argv[0]);
  _exit(kCannotStartStatus);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (open_standard_descriptors() != 0) {
    std::perror("/dev/null");
    return kCannotStartStatus;
  }
  // Every message begins with the name the runner was invoked by, as the C
  // library's own (getopt's) do; a runner started without one names itself.
  static char own_name[] = "mboxguard";
  if (argc == 0 || argv[0] == nullptr) program_invocation_name = own_name;
  // Everything but the dot-lock runs with the real group id.
  if (mboxguard::mail_group_setup() != 0) {
    std::perror("setegid");
    return kCannotStartStatus;
  }
  int attempts = mboxguard::kDefaultAttempts;
  bool read_only_fallback = false;
  // "+": the program's own options are never taken for ours.
  for (int option; (option = getopt(argc, argv, "+rt:")) != -1;) {
    switch (option) {
      case 'r':
        read_only_fallback = true;
        break;
      case 't':
        attempts = mboxguard::attempts_from_time(optarg);
        if (attempts < 0) {
          std::fprintf(stderr, "%s: invalid argument to -t\n", program_invocation_name);
          return mboxguard::kTempFailStatus;
        }
        break;
      default:  // getopt has said what was wrong
        return kUsageStatus;
    }
  }
  if (argc - optind < 2) {
    std::fprintf(stderr, kUsage, program_invocation_name);
    return kUsageStatus;
  }
  const char* mailbox = argv[optind];
  int program_argc = argc - optind - 1;
  // Freed on every way out of main, so that a leak check at exit is clean.
  mboxguard::Vector guarded_argv(static_cast<char**>(std::malloc((program_argc + 1) * sizeof(char*))));
  if (!guarded_argv.held()) {
    std::perror("malloc");
    return kCannotStartStatus;
  }
  for (int i = 0; i < program_argc; ++i) guarded_argv.get()[i] = argv[optind + 1 + i];
  guarded_argv.get()[program_argc] = nullptr;

  // An absent mail file is created, so that it can be locked. A failure is
  // left to the attempts: a missing directory ends them at once. Nothing
  // that exists is opened or replaced, and a symbolic link at the name is
  // not followed: in a directory others may write, it could lead anywhere.
  int created = open(mailbox, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created >= 0) close(created);

  set_signal_action(SIGUSR2, SIG_IGN);
  set_signal_action(SIGCHLD, SIG_DFL);

  mboxguard::HeldLock held{};
  int status = mboxguard::take_mail_lock(mailbox, attempts, read_only_fallback,
                                         {mboxguard::kPauseMilliseconds, pause_between_attempts}, &held);
  if (status != 0) return status;

  pid_t child = fork();
  if (child < 0) {
    // The lock files hold this process's identity; once it is gone other
    // lockers remove them as stale.
    std::perror("fork");
    return kCannotStartStatus;
  }
  if (child == 0) run_program(guarded_argv.get());

  // Termination signals stay noted-only: the locks are released only after
  // the program has ended. The mailbox descriptor stays open until exit, so
  // its fcntl lock lasts as long as the rest.
  int wait_status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  mboxguard::mail_lock_free(held.lock);
  if (waited != child || !WIFEXITED(wait_status)) return mboxguard::kTempFailStatus;
  return WEXITSTATUS(wait_status);
}
