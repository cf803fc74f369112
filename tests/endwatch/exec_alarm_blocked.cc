// SPDX-License-Identifier: ISC
// exec_alarm_blocked program [args...]: runs the program with SIGALRM in the
// blocked signal mask, which survives execv.
#include <signal.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
  execv(argv[1], argv + 1);
  return 127;
}
