// SPDX-License-Identifier: ISC
/* The floor of a context-aware chain link: it asks the kernel once for its
 * own context, as stampguest does, then replaces itself with the rest of its
 * command line. On the simulator that one answer is the simulator's own cost,
 * so stampguest measured beside this floor shows what stampguest itself adds.
 * The answer is not looked at: only the round trip matters here. */
#include <unistd.h>
#include <sys/syscall.h>

#define CONTEXT_SYSCALL 236
#define GET_TASK_XID 0x2e010000UL

int main(int argc, char *argv[]) {
  if (argc < 2) return 127;
  syscall(CONTEXT_SYSCALL, GET_TASK_XID, 0UL, (void *)0);
  execv(argv[1], argv + 1);
  return 127;
}
