#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# ctxsim: the cost of one context call under the simulator, with its log off
# and on, beside a minimal seccomp user-notification responder measured in the
# same run (the target: at most 1.3 times the responder).
#
#   bench/ctxsim/figure.sh BUILD_DIR      (prints JSON rows, see bench/run.sh)
#
# QUARNKIT_BENCH_CTXSIM_ROUNDS sets the rounds (default 21), and
# QUARNKIT_BENCH_CTXSIM_CALLS the calls of each run (default 2000).
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"

bin="$1/bin"
bench="$1/bench-bin"
rounds="${QUARNKIT_BENCH_CTXSIM_ROUNDS:-21}"
calls="${QUARNKIT_BENCH_CTXSIM_CALLS:-2000}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

"$bench/ctxsim_bench" "$bin/ctxsim" "$bench/ctxsim_floor" "$bench/ctxsim_caller" "$rounds" "$calls" "$log"
