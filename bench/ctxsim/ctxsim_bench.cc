// SPDX-License-Identifier: ISC
// ctxsim_bench CTXSIM FLOOR CALLER ROUNDS CALLS LOG: the cost of one context
// call answered by ctxsim, with its log off and on, beside the minimal
// responder FLOOR on the same mechanism. Each round runs the caller once
// under each of the three, in an order that turns with the round, so a load
// that comes and goes falls on all of them alike; each run reports its
// median call, and a row shows the median of the rounds.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ctxsim/run_program.h"
#include "bench/figure_row.h"

using ctxsim_bench::fail;
using ctxsim_bench::run_once;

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
