#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# mboxguard: an uncontended lock, a run of /bin/true and the release, beside
# flock(1) around /bin/true and liblockfile's dotlockfile -l / -u around it
# (three programs started one after the other, as a shell script would).
#
#   bench/mboxguard/figure.sh BUILD_DIR      (prints JSON rows, see bench/run.sh)
#
# The whole of each is timed, interleaved round by round with the others.
# QUARNKIT_BENCH_ROUNDS and QUARNKIT_BENCH_RUNS as for the chain figure.
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"

bin="$1/bin"
rounds="${QUARNKIT_BENCH_ROUNDS:-10}"
runs="${QUARNKIT_BENCH_RUNS:-300}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/box"

true_path=$(type -P true)
flock_path=$(type -P flock)
dotlockfile_path=$(type -P dotlockfile)

"$1/bench-bin/chain_driver" --rounds "$rounds" --runs "$runs" \
  --case true "$true_path" \
  --case mboxguard "$bin/mboxguard" "$scratch/box" "$true_path" \
  --case flock "$flock_path" "$scratch/box" "$true_path" \
  --case dotlockfile "$dotlockfile_path" -l "$scratch/box.lock" \
    --then "$true_path" --then "$dotlockfile_path" -u "$scratch/box.lock" \
  >"$scratch/times.json"

jq -c --slurp '
  def median($name): (.[] | select(.case == $name) | .median_us);
  def r1: . * 10 | round / 10;
  def row($peer; $peer_name; $target; $limit; $strict):
    (median("mboxguard") / median($peer)) as $ratio |
    {figure: "mboxguard: lock, run /bin/true, release", unit: "us",
     quarnkit: (median("mboxguard") | r1), peer: $peer_name, peer_value: (median($peer) | r1),
     ratio: ($ratio * 100 | round / 100), target: $target,
     met: (if $strict then $ratio < $limit else $ratio <= $limit end)};
  row("flock"; "flock(1)"; "<= 1.5"; 1.5; false),
  row("dotlockfile"; "dotlockfile -l, /bin/true, dotlockfile -u"; "< 1"; 1; true),
  {figure: "mboxguard: /bin/true alone (for scale)", unit: "us", quarnkit: (median("true") | r1),
   peer: null, peer_value: null, ratio: null, target: null, met: null}
' "$scratch/times.json"
