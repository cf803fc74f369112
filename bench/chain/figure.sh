#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Exec-chain cost: the time each chain link adds to running /bin/true, beside
# a static program that only calls execv (the floor), coreutils env and
# runit's chpst; and each link's peak resident memory beside the floor's.
#
#   bench/chain/figure.sh BUILD_DIR      (prints JSON rows, see bench/run.sh)
#
# The links run as a guest start would run them: dirhop into a directory,
# boundrun with a limits directory, filedrop into an existing file, freshfs
# with no mount point (it then asks the kernel nothing), and stampguest on
# the context simulator. The simulator handles every process's exit and
# answers stampguest's context question through its own process, so
# stampguest is measured with the whole driver inside the simulator, beside
# the floor and a floor that asks its context once, also inside: what the
# simulator costs falls on both sides and cancels. A static C program making
# exactly stampguest's system calls shows what its file work costs by itself.
#
# QUARNKIT_BENCH_ROUNDS and QUARNKIT_BENCH_RUNS shrink or grow the run
# (default 10 rounds of 300 runs of each chain).
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"

build_bin="$1/bin"
bench_bin="$1/bench-bin"
rounds="${QUARNKIT_BENCH_ROUNDS:-10}"
runs="${QUARNKIT_BENCH_RUNS:-300}"
memory_runs=50
target_floor=1.15

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# The programs measured are copied first, so that all of them, floor included,
# sit in the page cache in the same state: how many pages of a program a fault
# maps at once, and so its resident size, depends on how its file came into
# the cache (written by the linker, read ahead, ...), and differs by a fifth.
bin="$scratch/bin"
mkdir "$bin"
for program in chain_driver chain_floor chain_floor_ask chain_stamp_calls chain_end peak_memory; do
  cp "$bench_bin/$program" "$bin/"
done
for program in ctxsim dirhop boundrun filedrop freshfs stampguest; do
  cp "$build_bin/$program" "$bin/"
done

# dirhop's directory, filedrop's file.
mkdir hop
printf '0000' >drop
# A limits directory as a guest has one. A limit without a file gets an
# unlimited hard limit, which needs a privilege a benchmark should not need,
# so every limit with a finite hard limit here keeps it through a file.
mkdir limits
echo 0 >limits/core
while read -r flag name scale; do
  value=$(ulimit -H "-$flag")
  [ "$value" = unlimited ] || echo "$value$scale" >"limits/$name"
done <<'EOF'
t cpu
d data K
f fsize K
x locks
l memlock K
n nofile
u nproc
m rss K
s stack K
EOF
# A guest registry for stampguest, bound over the real one inside the
# simulator: guest "web" with its run link, and the reverse-link directory.
mkdir -p registry/.defaults/run.rev registry/web state
ln -s "$scratch/state/web" registry/web/run

true_path=$(type -P true)
env_path=$(type -P env)
chpst_path=$(type -P chpst)
end="$bin/chain_end"

# Time: every chain, interleaved round by round.
host_cases=(
  --case true "$true_path"
  --case floor "$bin/chain_floor" "$true_path"
  --case env "$env_path" "$true_path"
  --case chpst "$chpst_path" "$true_path"
  --case dirhop "$bin/dirhop" hop "$true_path"
  --case boundrun "$bin/boundrun" limits "$true_path"
  --case filedrop "$bin/filedrop" drop 1 "$true_path"
  --case freshfs "$bin/freshfs" -- "$true_path"
)
"$bin/chain_driver" --rounds "$rounds" --runs "$runs" "${host_cases[@]}" >host.json

simulator=("$bin/ctxsim" --xid 42 --bind "$scratch/registry:/etc/quarns")
sim_cases=(
  --case true "$true_path"
  --case floor "$bin/chain_floor" "$true_path"
  --case floor_ask "$bin/chain_floor_ask" "$true_path"
  --case env "$env_path" "$true_path"
  --case stampguest --unlink "$scratch/state/web" "$bin/stampguest" /etc/quarns/web "$true_path"
  --case stamp_calls --unlink "$scratch/state/web"
    "$bin/chain_stamp_calls" /etc/quarns/web/run /etc/quarns/.defaults/run.rev/42 /etc/quarns/web "$true_path"
)
"${simulator[@]}" -- "$bin/chain_driver" --rounds "$rounds" --runs "$runs" "${sim_cases[@]}" >sim.json

# Peak memory: the same chains ending in a program that maps next to nothing.
{
  echo "{\"case\":\"end\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$end")}"
  echo "{\"case\":\"floor\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$bin/chain_floor" "$end")}"
  echo "{\"case\":\"env\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$env_path" "$end")}"
  echo "{\"case\":\"chpst\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$chpst_path" "$end")}"
  echo "{\"case\":\"dirhop\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$bin/dirhop" hop "$end")}"
  echo "{\"case\":\"boundrun\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$bin/boundrun" limits "$end")}"
  echo "{\"case\":\"filedrop\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$bin/filedrop" drop 1 "$end")}"
  echo "{\"case\":\"freshfs\",\"kb\":$("$bin/peak_memory" "$memory_runs" "$bin/freshfs" -- "$end")}"
  echo "{\"case\":\"stampguest\",\"kb\":$("${simulator[@]}" -- "$bin/peak_memory" -u "$scratch/state/web" \
    "$memory_runs" "$bin/stampguest" /etc/quarns/web "$end")}"
} >memory.json

jq -n -c --slurpfile host host.json --slurpfile sim sim.json --slurpfile memory memory.json \
  --argjson limit "$target_floor" '
  def added($set; $name): ($set[] | select(.case == $name) | .added_us);
  def kb($name): ($memory[] | select(.case == $name) | .kb);
  def r2: if . == null then null else . * 100 | round / 100 end;
  def r1: if . == null then null else . * 10 | round / 10 end;
  def row($figure; $unit; $value; $peer; $peer_value; $target; $met):
    {figure: $figure, unit: $unit, quarnkit: ($value | r1), peer: $peer, peer_value: ($peer_value | r1),
     ratio: (if $peer_value > 0 then ($value / $peer_value | r2) else null end),
     target: $target, met: $met};
  def against_floor($figure; $value; $peer; $floor):
    row($figure; "us"; $value; $peer; $floor; "<= \($limit)"; ($floor > 0 and $value / $floor <= $limit));
  def against_env($figure; $value; $env):
    row($figure; "us"; $value; "coreutils env"; $env; "< 1"; ($value < $env));
  def memory($name):
    row("exec chain: \($name) peak memory"; "kB"; kb($name); "floor (static execv)"; kb("floor"); "<= 1";
        (kb($name) <= kb("floor")));

  (["dirhop", "boundrun", "filedrop", "freshfs"][] as $name |
    against_floor("exec chain: \($name) adds"; added($host; $name); "floor (static execv)"; added($host; "floor")),
    against_env("exec chain: \($name) adds"; added($host; $name); added($host; "env")),
    memory($name)),
  against_floor("exec chain: stampguest adds (simulator)"; added($sim; "stampguest");
                "floor asking its context (simulator)"; added($sim; "floor_ask")),
  against_floor("exec chain: stampguest adds (simulator)"; added($sim; "stampguest");
                "floor (static execv, simulator)"; added($sim; "floor")),
  against_env("exec chain: stampguest adds (simulator)"; added($sim; "stampguest"); added($sim; "env")),
  row("exec chain: stampguest adds (simulator)"; "us"; added($sim; "stampguest");
      "for scale: a static C program making the same calls (simulator)"; added($sim; "stamp_calls"); null; null),
  memory("stampguest"),
  (["env", "chpst"][] as $peer |
    row("exec chain: \($peer) adds (peer)"; "us"; added($host; $peer); "floor (static execv)"; added($host; "floor"); null; null),
    row("exec chain: \($peer) peak memory (peer)"; "kB"; kb($peer); "floor (static execv)"; kb("floor"); null; null)),
  row("exec chain: peak memory of the starter alone"; "kB"; kb("end"); null; null; null; null)
'
