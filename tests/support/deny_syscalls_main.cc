// SPDX-License-Identifier: ISC
// deny_syscalls NAME[,NAME...] PROGRAM [ARGS...]: runs PROGRAM with the named
// system calls failing with EPERM.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/deny_syscalls.h"

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME[,NAME...] PROGRAM [ARGS...]\n", argc > 0 ? argv[0] : "deny_syscalls");
    return 2;
  }
  std::vector<long> numbers;
  std::string names = argv[1];
  // The test is `<=`, so the name after the last comma is read too. An empty name, as in
  // "setuid,", finds no entry and ends with status 2.
  for (std::size_t start = 0; start <= names.size();) {
    std::size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    long number = quarnkit::testing::syscall_number(std::string_view(names).substr(start, comma - start));
    if (number < 0) {
      std::fprintf(stderr, "unknown system call in %s\n", argv[1]);
      return 2;
    }
    numbers.push_back(number);
    start = comma + 1;
  }
  if (!quarnkit::testing::deny_syscalls(numbers)) {
    std::perror("seccomp");
    return 2;
  }
  // argv[2] serves as both the path and the program's argv[0]. execv returns only on failure.
  execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 2;
}
