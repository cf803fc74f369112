#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# ctxsim: the cost of one context call under the simulator, with its log off
# and on, beside a minimal seccomp user-notification responder measured in the
# same run (the target: at most 1.3 times the responder); and the figures of
# its cgroup backend (a call that touches no cgroupfs, the wake-up of a wait
# for a context's end, killing a context of 200 processes), each beside the
# same work done without ctxsim in the same run; and a host call while a
# guest abuses ctxsim (its record on a stalled page, 2,000 waits pending, a
# signal for a context that cannot freeze), each beside the same call on an
# idle ctxsim in the same run (the target: at most 1.5 times it).
#
#   bench/ctxsim/figure.sh BUILD_DIR      (prints JSON rows, see bench/run.sh)
#
# QUARNKIT_BENCH_CTXSIM_ROUNDS sets the rounds (default 21),
# QUARNKIT_BENCH_CTXSIM_CALLS the calls of each run (default 2000), and
# QUARNKIT_BENCH_CTXSIM_CGROUP_ROUNDS the rounds of the cgroup backend's
# figures (default 21), QUARNKIT_BENCH_CTXSIM_ABUSE_ROUNDS the rounds of
# the figures under abuse (default 21) and QUARNKIT_BENCH_CTXSIM_WAITS their
# pending waits (default 2000). Those need root and a cgroup2 hierarchy (the
# ones under abuse /dev/fuse too); without them their rows are printed
# unmeasured. Their contexts live in a cgroup directory of this run's own,
# and the stalling file servers are mounted below a directory of its own:
# both are removed at the end whatever happened.
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"

bin="$1/bin"
bench="$1/bench-bin"
rounds="${QUARNKIT_BENCH_CTXSIM_ROUNDS:-21}"
calls="${QUARNKIT_BENCH_CTXSIM_CALLS:-2000}"
cgroup_rounds="${QUARNKIT_BENCH_CTXSIM_CGROUP_ROUNDS:-21}"
abuse_rounds="${QUARNKIT_BENCH_CTXSIM_ABUSE_ROUNDS:-21}"
waits="${QUARNKIT_BENCH_CTXSIM_WAITS:-2000}"
log=$(mktemp)
mounts=$(mktemp -d)

# The first cgroup2 mount; none leaves the cgroup rows unmeasured.
hierarchy=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
root=""
[ -n "$hierarchy" ] && root="$hierarchy/quarnkit-bench-$$"

# Kills what is left in the run's cgroups, then removes them deepest first
# (their device programs go with them), and the root's lock file.
remove_root() {
  [ -n "$root" ] && [ -d "$root" ] || return 0
  echo 1 >"$root/cgroup.kill" 2>/dev/null || true
  for _ in $(seq 100); do
    grep -qx 'populated 0' "$root/cgroup.events" && break
    sleep 0.1
  done
  find "$root" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [ ! -d "$root" ] || echo "ctxsim figure: could not remove $root" >&2
  # The lock file ctxsim keeps for the root (at the hierarchy's top).
  rm -f "/run/quarnkit/roots/%2F${root##*/}"
}
# A file server left mounted (its probe killed) goes lazily: a lookup in a
# stalled mount would block.
remove_mounts() {
  awk -v dir="$mounts/" 'index($2, dir) == 1 { print $2 }' /proc/self/mounts |
    while read -r mount; do umount -l "$mount" 2>/dev/null || true; done
  find "$mounts" -mindepth 1 -maxdepth 1 -type d -exec rmdir {} + 2>/dev/null || true
  rmdir "$mounts" 2>/dev/null || echo "ctxsim figure: could not remove $mounts" >&2
}
trap 'rm -f "$log"; remove_mounts; remove_root' EXIT
trap 'exit 130' INT TERM

"$bench/ctxsim_bench" "$bin/ctxsim" "$bench/ctxsim_floor" "$bench/ctxsim_caller" "$rounds" "$calls" "$log"
"$bench/ctxsim_cgroup_bench" "$bin/ctxsim" "$bench/ctxsim_floor" "$bench/ctxsim_caller" "$bench/ctxsim_cgroup_probe" \
  "$root" "$cgroup_rounds" "$calls"
"$bench/ctxsim_abuse_bench" "$bin/ctxsim" "$bench/ctxsim_floor" "$bench/ctxsim_abuse_probe" "$bench/ctxsim_stallfs" \
  "$mounts" "$root" "$abuse_rounds" "$calls" "$waits"
