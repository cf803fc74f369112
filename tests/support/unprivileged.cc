// SPDX-License-Identifier: ISC
// unprivileged <program> <argv0> <args...>: executes the program as the
// unprivileged user 65534 with no supplementary groups. The program is opened
// while still root and executed through that descriptor, so the directories
// above it need not be open to that user.
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char* argv[]) {
  constexpr gid_t kNobody = 65534;
  if (argc < 3) return 120;
  int program = open(argv[1], O_PATH | O_CLOEXEC);
  if (program == -1) return 121;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 122;
  syscall(SYS_execveat, program, "", argv + 2, environ, AT_EMPTY_PATH);
  return 123;
}
