// SPDX-License-Identifier: ISC
// exec_stalled_after_alarm program [args...]: runs the program traced and
// holds it stopped right after its first call that arms a timer, until the
// timer's SIGALRM is pending; then lets it go. The signal then arrives before
// the program can begin what the timer was meant to interrupt, as it would
// for a process stopped or starved at that moment. Exits with the program's
// status (128 + N for a signal N).
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool alarm_pending(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* status = std::fopen(path, "r");
  if (status == nullptr) return false;
  bool pending = false;
  char line[256];
  const unsigned long long alarm_bit = 1ULL << (SIGALRM - 1);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long mask = 0;
    if ((std::sscanf(line, "SigPnd: %llx", &mask) == 1 || std::sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
        (mask & alarm_bit) != 0)
      pending = true;
  }
  std::fclose(status);
  return pending;
}

bool arms_a_timer(long call) { return call == SYS_alarm || call == SYS_setitimer; }

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  pid_t child = fork();
  if (child == -1) return 125;
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool in_call = false;
  int pass_signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, pass_signal) == -1) break;
    pass_signal = 0;
    if (waitpid(child, &wait_status, 0) == -1 || WIFEXITED(wait_status) || WIFSIGNALED(wait_status))
      return status_of(wait_status);
    if (!WIFSTOPPED(wait_status)) continue;
    if (WSTOPSIG(wait_status) != (SIGTRAP | 0x80)) {
      if (WSTOPSIG(wait_status) != SIGTRAP && WSTOPSIG(wait_status) != SIGSTOP) pass_signal = WSTOPSIG(wait_status);
      continue;
    }
    in_call = !in_call;
    if (in_call) continue;
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, child, nullptr, &regs);
    if (!arms_a_timer(static_cast<long>(regs.orig_rax))) continue;
    // Held at the return from the arming call until the timer has fired.
    const timespec pause{0, 10 * 1000 * 1000};
    while (!alarm_pending(child)) nanosleep(&pause, nullptr);
    break;
  }
  ptrace(PTRACE_DETACH, child, nullptr, 0);
  waitpid(child, &wait_status, 0);
  return status_of(wait_status);
}
