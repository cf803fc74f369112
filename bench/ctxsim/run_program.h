// SPDX-License-Identifier: ISC
// What the ctxsim figure drivers share: running one measuring program and
// taking the number it prints (nanoseconds), and failing with a clear word.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ctxsim_bench {

[[noreturn]] inline void fail(const std::string& text) {
  std::fprintf(stderr, "ctxsim bench: %s\n", text.c_str());
  std::exit(1);
}

// Runs argv and returns the number it printed, in microseconds: the
// programs print nanoseconds.
inline double run_once(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) fail("cannot start " + args[0]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) fail("a run of " + args[0] + " failed");
  return std::strtod(text.c_str(), nullptr) / 1000.0;
}

}  // namespace ctxsim_bench
