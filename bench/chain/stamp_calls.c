// SPDX-License-Identifier: ISC
/* stamp_calls RUN_LINK REVERSE_LINK QUARN_DIR COMMAND ARGS...: the system
 * calls a guest's context recorder makes, and nothing else: ask the context,
 * read the run link, create the run file and write the number into it,
 * replace the reverse link, exec. Beside it, the recorder's own cost shows
 * apart from what the file system charges for the work itself. */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define CONTEXT_SYSCALL 236
#define GET_TASK_XID 0x2e010000UL

int main(int argc, char *argv[]) {
  if (argc < 5) return 127;
  char target[4097];
  char digits[12];
  long xid = syscall(CONTEXT_SYSCALL, GET_TASK_XID, 0UL, (void *)0);
  int length = 0;
  char reversed[12];
  unsigned long value = xid < 0 ? 0 : (unsigned long)xid;
  do reversed[length++] = (char)('0' + value % 10); while ((value /= 10) != 0 && length < 11);
  for (int i = 0; i < length; ++i) digits[i] = reversed[length - 1 - i];

  ssize_t n = readlink(argv[1], target, sizeof target - 1);
  if (n < 0) return 126;
  target[n] = '\0';
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 126;
  if (write(fd, digits, (size_t)length) != length || write(fd, "\n", 1) != 1) return 126;
  if (close(fd) != 0) return 126;
  unlink(argv[2]);
  if (symlink(argv[3], argv[2]) != 0) return 126;
  execv(argv[4], argv + 4);
  return 127;
}
