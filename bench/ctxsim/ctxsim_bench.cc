// SPDX-License-Identifier: ISC
// ctxsim_bench CTXSIM FLOOR CALLER ROUNDS CALLS LOG: the cost of one context
// call answered by ctxsim, with its log off and on, beside the minimal
// responder FLOOR on the same mechanism. Each round runs the caller once
// under each of the three, in an order that turns with the round, so a load
// that comes and goes falls on all of them alike; each run reports its
// median call, and a row shows the median of the rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figure_row.h"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "ctxsim_bench: %s\n", text.c_str());
  std::exit(1);
}

// Runs argv and returns the number it printed: the caller's median call.
double run_once(const std::vector<std::string>& args) {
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
  return std::strtod(text.c_str(), nullptr) / 1000.0;  // microseconds
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) fail("usage: ctxsim_bench CTXSIM FLOOR CALLER ROUNDS CALLS LOG");
  const std::string ctxsim = argv[1], floor = argv[2], caller = argv[3], log = argv[6];
  long rounds = std::strtol(argv[4], nullptr, 10);
  const std::string calls = argv[5];
  if (rounds < 1) fail("ROUNDS must be positive");

  const std::vector<std::vector<std::string>> setups = {
      {floor, caller, calls},
      {ctxsim, "--", caller, calls},
      {ctxsim, "--log", log, "--", caller, calls},
  };
  std::vector<std::vector<double>> medians(setups.size());
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < setups.size(); ++k) {
      std::size_t which = (k + static_cast<std::size_t>(round)) % setups.size();
      if (which == 2 && truncate(log.c_str(), 0) != 0) fail("cannot empty the log " + log);
      medians[which].push_back(run_once(setups[which]));
    }
  }
  double responder = bench::median(medians[0]);
  const std::string scale = " (median of " + std::to_string(rounds) + " runs of " + calls + " calls)";
  const char* names[] = {"", "ctxsim: a context call, log off", "ctxsim: a context call, log on"};
  for (std::size_t which = 1; which < setups.size(); ++which) {
    bench::FigureRow row;
    row.figure = names[which] + scale;
    row.unit = "us";
    row.quarnkit = bench::median(medians[which]);
    row.peer = "minimal seccomp responder, same run";
    row.peer_value = responder;
    row.target = "at most 1.3 x the responder";
    row.met = bench::verdict(row.ratio(), row.ratio() <= 1.3);
    bench::print_row(row);
  }
  return 0;
}
