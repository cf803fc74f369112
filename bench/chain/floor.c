// SPDX-License-Identifier: ISC
/* The floor of the exec-chain figure: the least a chain link can do, which is
 * to replace itself with the rest of its command line. Linked statically like
 * the suite's programs, so what a link adds beyond this is its own work. */
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc < 2) return 127;
  execv(argv[1], argv + 1);
  return 127;
}
