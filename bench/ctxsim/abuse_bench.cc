// SPDX-License-Identifier: ISC
// ctxsim_abuse_bench CTXSIM FLOOR PROBE STALLFS MOUNTS ROOT ROUNDS CALLS WAITS: a
// host call while a guest abuses ctxsim, beside the same call on an idle
// ctxsim of the same backend, measured in the same run (PROBE, CALLS calls
// a run):
//   - a guest's record on a page its file server holds back (STALLFS, one
//     mount a run below the directory MOUNTS), on each backend;
//   - WAITS waits pending for a context that never ends (memory backend),
//     with, for scale, what the kernel alone charges for as many calls held
//     pending: the minimal responder FLOOR holding them, beside it idle;
//   - a signal held for a context that cannot freeze (cgroup backend, its
//     contexts below the cgroup directory ROOT, made here and removed by the
//     caller).
// Each round runs every setup once, in an order that turns with the round;
// each row shows the median of the rounds. Without root, /dev/fuse or a
// ROOT to be had, the rows are printed unmeasured, with a note on standard
// error.
#include <unistd.h>

#include <cerrno>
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

// The context that cannot freeze: kFirstXid + round, apart from the xids of
// the other cgroup figures.
constexpr std::uint32_t kFirstXid = 3000;

struct Programs {
  std::string ctxsim, floor, probe, stallfs, mounts, root, calls, waits;
};

// One run of a round: which setup, and its command line for a round.
struct Setup {
  std::function<Args(long round)> command;
};

enum SetupIndex : std::size_t {
  memory_idle,
  memory_stalled,
  memory_waits,
  cgroup_idle,
  cgroup_stalled,
  cgroup_frozen,
  floor_idle,
  floor_waits,
};

// What a figure is measured against: the same call on an idle ctxsim; the
// minimal responder holding as many calls pending (the kernel's own cost
// of held calls, which no responder escapes); or, for scale only, the
// minimal responder idle.
enum class Against { idle_ctxsim, holding_responder, scale_only };

struct Figure {
  std::string name;
  std::size_t abused, idle;
  Against against = Against::idle_ctxsim;
};

std::vector<Figure> figures(long rounds, const Programs& p) {
  const std::string scale = bench::joined(" (median of ", std::to_string(rounds), " runs of ", p.calls, " calls)");
  const std::string waits = bench::with_thousands(std::strtol(p.waits.c_str(), nullptr, 10));
  return {
      {"ctxsim: get_task_xid while a guest's record is on a stalled page" + scale, memory_stalled, memory_idle},
      {"ctxsim (cgroup backend): get_task_xid while a guest's record is on a stalled page" + scale, cgroup_stalled,
       cgroup_idle},
      {"ctxsim: get_task_xid while " + waits + " waits are pending" + scale, memory_waits, memory_idle},
      {"ctxsim: get_task_xid while " + waits + " waits are pending, beside the responder holding as many" + scale,
       memory_waits, floor_waits, Against::holding_responder},
      {"for scale: the minimal responder's answer while it holds " + waits + " calls pending" + scale, floor_waits,
       floor_idle, Against::scale_only},
      {"ctxsim (cgroup backend): get_task_xid while a signal waits for a context that cannot freeze" + scale,
       cgroup_frozen, cgroup_idle},
  };
}

std::vector<Setup> setups(const Programs& p) {
  const Args memory = {p.ctxsim, "--context", "42,ends=never", "--"};
  const Args cgroup = {p.ctxsim, "--backend", "cgroup", "--cgroup-root", p.root, "--"};
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto mount = [&p](long round, const char* side) {
    return bench::joined(p.mounts, "/", std::to_string(round), side);
  };
  return {
      {[=](long) { return with(memory, {p.probe, "idle", p.calls}); }},
      {[=](long round) { return with(memory, {p.probe, "stalled", p.stallfs, mount(round, "m"), p.calls}); }},
      {[=](long) { return with(memory, {p.probe, "waits", p.waits, p.calls}); }},
      {[=](long) { return with(cgroup, {p.probe, "idle", p.calls}); }},
      {[=](long round) { return with(cgroup, {p.probe, "stalled", p.stallfs, mount(round, "c"), p.calls}); }},
      {[=](long round) {
        const std::string xid = std::to_string(kFirstXid + static_cast<std::uint32_t>(round));
        return with(cgroup, {p.probe, "frozen", p.stallfs, mount(round, "f"), p.root + "/" + xid, xid, p.calls});
      }},
      {[=](long) { return Args{p.floor, p.probe, "idle", p.calls}; }},
      {[=](long) { return Args{p.floor, "--hold", "0x30630000", p.probe, "waits", p.waits, p.calls}; }},
  };
}

void print_rows(const std::vector<Figure>& shown, const std::vector<std::vector<double>>& values) {
  for (const Figure& figure : shown) {
    bench::FigureRow row;
    row.figure = figure.name;
    row.unit = "us";
    row.quarnkit = bench::median(values[figure.abused]);
    row.peer_value = bench::median(values[figure.idle]);
    switch (figure.against) {
      case Against::scale_only: row.peer = "the minimal responder idle, same run"; break;
      case Against::holding_responder:
        row.peer = "the minimal responder's answer while it holds as many calls pending, same run";
        row.target = "at most 1.5 x the responder holding as many";
        row.met = bench::verdict(row.ratio(), row.ratio() <= 1.5);
        break;
      case Against::idle_ctxsim:
        row.peer = "the same call on an idle ctxsim, same backend, same run";
        row.target = "at most 1.5 x the idle call";
        row.met = bench::verdict(row.ratio(), row.ratio() <= 1.5);
        break;
    }
    bench::print_row(row);
  }
}

// Whether the abuses can be set up: root, a FUSE device and the contexts'
// root made as a cgroup2 directory.
bool usable(const std::string& root) {
  const char* missing = geteuid() != 0                    ? "root"
                        : access("/dev/fuse", R_OK | W_OK) != 0 ? "/dev/fuse"
                        : nullptr;
  if (missing != nullptr) {
    std::fprintf(stderr, "ctxsim bench: no %s: the rows under abuse are not measured\n", missing);
    return false;
  }
  return ctxsim_bench::cgroup_root_usable(root, "the rows under abuse");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) fail("usage: ctxsim_abuse_bench CTXSIM FLOOR PROBE STALLFS MOUNTS ROOT ROUNDS CALLS WAITS");
  const Programs programs{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[8], argv[9]};
  long rounds = std::strtol(argv[7], nullptr, 10);
  if (rounds < 1) fail("ROUNDS must be positive");
  const std::vector<Figure> shown = figures(rounds, programs);
  const std::vector<Setup> runs = setups(programs);
  std::vector<std::vector<double>> values(runs.size());
  if (!usable(programs.root)) {
    print_rows(shown, values);
    return 0;
  }
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      std::size_t which = (k + static_cast<std::size_t>(round)) % runs.size();
      values[which].push_back(ctxsim_bench::run_once(runs[which].command(round)));
    }
  }
  print_rows(shown, values);
  return 0;
}
