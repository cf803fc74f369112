// SPDX-License-Identifier: ISC
// ctxsim_cgroup_bench CTXSIM FLOOR CALLER PROBE ROOT ROUNDS CALLS: the
// figures of ctxsim's cgroup backend, each beside the same work without
// ctxsim, measured in the same run:
//   - a context call that touches no cgroupfs (the version query), beside
//     the minimal responder FLOOR (CALLER, CALLS calls a run);
//   - the wake-up of a wait when the context's last process exits, beside a
//     bare poll of cgroup.events (PROBE wait);
//   - killing a context of kProcesses processes until it is empty, beside a
//     bare cgroup.kill (PROBE kill).
// Each round runs every setup once, in an order that turns with the round,
// so a load that comes and goes falls on all alike; each row shows the
// median of the rounds. The contexts live below the cgroup directory ROOT,
// made here and removed by the caller, each round's under an xid of its
// own. Without a ROOT to be had (an empty one, no cgroup2 hierarchy, not
// root) the rows are printed unmeasured, with a note on standard error.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/ctxsim/cgroup_root.h"
#include "bench/ctxsim/run_program.h"
#include "bench/figure_row.h"
#include "cgroupkit/cgroup.h"

namespace {

using ctxsim_bench::fail;
using Args = std::vector<std::string>;

constexpr int kProcesses = 200;
// Each setup of a round has its own context: xid kFirstXid + round *
// kSetups + setup.
constexpr std::uint32_t kFirstXid = 1000;

struct Figure {
  std::string name;
  std::string unit;
  double per_microsecond;  // units in a microsecond
  std::string peer;
  std::string target;
  double limit;  // the highest ratio that meets the target
};

// One run of a round: which figure, which side, and its command line for
// a context id.
struct Setup {
  std::size_t figure;
  bool peer;
  std::function<Args(std::uint32_t xid)> command;
};

struct Programs {
  std::string ctxsim, floor, caller, probe, root, calls;
};

std::vector<Figure> figures(long rounds, const std::string& calls) {
  const std::string scale = " (median of " + std::to_string(rounds);
  return {
      {"ctxsim (cgroup backend): a context call that does not touch cgroupfs, the version query" + scale +
           " runs of " + calls + " calls)",
       "us", 1, "minimal seccomp responder, same run", "at most 1.3 x the responder", 1.3},
      {"ctxsim (cgroup backend): wake-up of a wait when the context's last process exits" + scale + " rounds)",
       "us", 1, "a bare poll(POLLPRI) on cgroup.events for the same exit, same run", "at most 1.2 x the bare poll",
       1.2},
      {"ctxsim (cgroup backend): killing a context of " + std::to_string(kProcesses) +
           " processes until it is empty" + scale + " rounds)",
       "ms", 1e-3, "a bare cgroup.kill until populated 0, same run", "at most 1.1 x the bare cgroup.kill", 1.1},
  };
}

std::vector<Setup> setups(const Programs& p) {
  const Args under_ctxsim = {p.ctxsim, "--backend", "cgroup", "--cgroup-root", p.root, "--"};
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto probe = [&p](const char* figure, const char* side, std::uint32_t xid) {
    Args args = {p.probe, figure, side, p.root, std::to_string(xid)};
    if (std::strcmp(figure, "kill") == 0) args.push_back(std::to_string(kProcesses));
    return args;
  };
  return {
      {0, false, [=](std::uint32_t) { return with(under_ctxsim, {p.caller, "--version-query", p.calls}); }},
      {0, true, [=](std::uint32_t) { return Args{p.floor, p.caller, "--version-query", p.calls}; }},
      {1, false, [=](std::uint32_t xid) { return with(under_ctxsim, probe("wait", "ctxsim", xid)); }},
      {1, true, [=](std::uint32_t xid) { return probe("wait", "bare", xid); }},
      {2, false, [=](std::uint32_t xid) { return with(under_ctxsim, probe("kill", "ctxsim", xid)); }},
      {2, true, [=](std::uint32_t xid) { return probe("kill", "bare", xid); }},
  };
}

void print_rows(const std::vector<Figure>& shown, const std::vector<std::vector<double>>& ours,
                const std::vector<std::vector<double>>& peers) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Figure& figure = shown[i];
    bench::FigureRow row;
    row.figure = figure.name;
    row.unit = figure.unit;
    row.quarnkit = bench::median(ours[i]) * figure.per_microsecond;
    row.peer = figure.peer;
    row.peer_value = bench::median(peers[i]) * figure.per_microsecond;
    row.target = figure.target;
    row.met = bench::verdict(row.ratio(), row.ratio() <= figure.limit);
    bench::print_row(row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) fail("usage: ctxsim_cgroup_bench CTXSIM FLOOR CALLER PROBE ROOT ROUNDS CALLS");
  const Programs programs{argv[1], argv[2], argv[3], argv[4], argv[5], argv[7]};
  long rounds = std::strtol(argv[6], nullptr, 10);
  if (rounds < 1) fail("ROUNDS must be positive");
  const std::vector<Figure> shown = figures(rounds, programs.calls);
  std::vector<std::vector<double>> ours(shown.size()), peers(shown.size());
  if (!ctxsim_bench::cgroup_root_usable(programs.root, "the cgroup backend's rows")) {
    print_rows(shown, ours, peers);
    return 0;
  }
  const std::vector<Setup> runs = setups(programs);
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      std::size_t which = (k + static_cast<std::size_t>(round)) % runs.size();
      const Setup& setup = runs[which];
      auto xid = static_cast<std::uint32_t>(kFirstXid + static_cast<std::size_t>(round) * runs.size() + which);
      double value = ctxsim_bench::run_once(setup.command(xid));
      (setup.peer ? peers : ours)[setup.figure].push_back(value);
    }
  }
  print_rows(shown, ours, peers);
  return 0;
}
