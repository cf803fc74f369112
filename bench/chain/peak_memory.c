// SPDX-License-Identifier: ISC
/* peak_memory [-u PATH] RUNS COMMAND ARGS...: the peak resident memory of a
 * chain, in kilobytes: the median of RUNS runs of wait4's ru_maxrss. With -u,
 * PATH is removed before each run (for links that refuse to overwrite what
 * they create).
 *
 * The kernel keeps a process's high-water mark across exec and counts in it
 * the memory the process had before its first exec: for a child of fork that
 * is a copy of its parent's private pages (for a child of vfork, the whole of
 * the parent). So the starter must be small, which a large benchmark driver is
 * not; this one is static, allocates nothing and uses fork, so what it leaves
 * in the figure is a few pages, shown by a chain that ends at once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMostRuns = 1000 };

static int compare_long(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char *argv[]) {
  static long peaks[kMostRuns];
  const char *remove_before = NULL;
  if (argc > 2 && strcmp(argv[1], "-u") == 0) {
    remove_before = argv[2];
    argc -= 2;
    argv += 2;
  }
  long runs = argc > 2 ? strtol(argv[1], NULL, 10) : 0;
  if (runs < 1 || runs > kMostRuns) {
    fputs("usage: peak_memory [-u PATH] RUNS(1-1000) COMMAND ARGS...\n", stderr);
    return 2;
  }
  for (long i = 0; i < runs; ++i) {
    if (remove_before != NULL) unlink(remove_before);
    pid_t pid = fork();
    if (pid == -1) {
      perror("peak_memory: fork");
      return 1;
    }
    if (pid == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
      perror("peak_memory: wait4");
      return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "peak_memory: %s ended with status %d\n", argv[2], status);
      return 1;
    }
    peaks[i] = usage.ru_maxrss;
  }
  qsort(peaks, (size_t)runs, sizeof peaks[0], compare_long);
  printf("%ld\n", peaks[runs / 2]);
  return 0;
}
