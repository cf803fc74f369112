#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# endwatch on the context simulator: how soon it returns once its context has
# ended, and how close to the deadline a 2-second limit returns (the target:
# within 1 second after it, never before).
#
#   bench/endwatch/figure.sh BUILD_DIR      (prints JSON rows, see bench/run.sh)
#
# QUARNKIT_BENCH_ENDWATCH_SAMPLES sets the number of ends waited for (default 50).
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"

bin="$1/bin"
samples="${QUARNKIT_BENCH_ENDWATCH_SAMPLES:-50}"
limit_samples=5

"$bin/ctxsim" --context 42 --context 43,ends=never -- \
  "$1/bench-bin/endwatch_timing" "$bin/endwatch" "$bin/ctxsim" "$samples" "$limit_samples" |
jq -c --slurp '
  def measure($name): (.[] | select(.measure == $name));
  def r2: . * 100 | round / 100;
  {figure: "endwatch: exit after the context ends (simulator, median of \(measure("end_delay").samples))",
   unit: "ms", quarnkit: (measure("end_delay").median_ms | r2),
   peer: "for scale: the last process'"'"'s exit seen by its parent", peer_value: (measure("member_exit").median_ms | r2),
   ratio: null, target: null, met: null},
  {figure: "endwatch: 2 s limit, return after the deadline (worst of \(measure("limit_lateness").samples))",
   unit: "ms", quarnkit: (measure("limit_lateness").max_ms | r2),
   peer: null, peer_value: null, ratio: null, target: "0 to 1000 ms",
   met: (measure("limit_lateness").min_ms >= 0 and measure("limit_lateness").max_ms <= 1000)}
'
