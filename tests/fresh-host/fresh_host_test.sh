#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The demonstration (tools/demo.sh, with the programs of this build) and the
# simulator tests, on a machine where the registry's directories do not
# exist: a throw-away view of this machine, in private mount and process
# namespaces, with an overlay over the parent of each directory that hides
# it where it exists and takes every change in a layer in memory.
# Both must pass there and leave the view as they found it: the overlays'
# layers unchanged (nothing made in or next to the registry's directories
# stays), nothing in the temporary directory, no process left running.
# Where the root is an overlay itself, as in many containers, these overlays
# lie on it as a second layer, the most the kernel stacks: the tests run in
# the view lay no overlay of their own, and tools/preflight.sh says so
# before anything is built where even this one cannot be laid.
#
# Usage: fresh_host_test.sh SOURCE_DIR BUILD_DIR CONFDIR STATEDIR
set -euo pipefail

if [ "${1:-}" != --view ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # --kill-child: were this script killed (a time-out), the view would end
  # with it, every process in it included.
  unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    bash "$0" --view "$@" "$scratch" </dev/null
  exit
fi

# ---- Inside the view, as its first process ---------------------------------
source_dir=$2 build_dir=$3 conf=$4 state=$5 scratch=$6
fail() {
  echo "fresh host: $*" >&2
  exit 1
}

# Everything the view writes of its own lives in memory.
mount -t tmpfs fresh-host "$scratch"
mkdir "$scratch/layers" "$scratch/tmp"
for dir in "$conf" "$state"; do
  dir=${dir%/}
  layer=$scratch/layers/$(printf '%s' "$dir" | tr / _)
  mkdir "$layer" "$layer/hide" "$layer/upper" "$layer/work"
  # A character device 0:0 hides the entry of that name in the layers below
  # it, also one that appears later: another test run on the host may make
  # and remove the directory while this view lives. It lies in a layer of
  # its own between the host's directory and the upper layer, so the tests
  # cannot remove it: in the upper layer, a test's removal of the directory
  # it made there would take the whiteout with it whenever the host had no
  # such directory at that moment, and the host's would show from then on.
  mknod "$layer/hide/$(basename "$dir")" c 0 0
  mount -t overlay fresh-host \
    -o "lowerdir=$layer/hide:$(dirname "$dir"),upperdir=$layer/upper,workdir=$layer/work" \
    "$(dirname "$dir")"
  if [ -e "$dir" ]; then fail "$dir still shows in the view"; fi
done
layers() (
  cd "$scratch/layers" && find ./*/upper -mindepth 1 -printf '%p %y\n' | sort
)
before=$(layers)
# ctest's own records of this run stay in the view.
mkdir -p "$build_dir/Testing"
mount -t tmpfs fresh-host "$build_dir/Testing"
export TMPDIR=$scratch/tmp

# Processes left behind (a simulator serving a tree, or removing a mount
# point another one still used) finish by themselves; their end is awaited,
# within a generous limit. This script is process 1 of the view.
settle() {
  local processes round
  for ((round = 0; round < 1200; round++)); do
    processes=(/proc/[0-9]*)
    [ "${#processes[@]}" -le 1 ] && return
    sleep 0.1
  done
  ps -e -o pid,args >&2
  fail "processes were left running after $1"
}

# The view as it was before `$1`: the same layers, an empty temporary
# directory.
expect_nothing_left_by() {
  local after left
  after=$(layers)
  if [ "$after" != "$before" ]; then
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
    fail "$1 changed the view's $(dirname "${conf%/}") or $(dirname "${state%/}") (above: < before, > after)"
  fi
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1)
  [ -z "$left" ] || fail "$1 left in the temporary directory: $left"
  echo "$1 left nothing behind"
}

echo "== tools/demo.sh --bin $build_dir/bin, without $conf and $state"
if ! bash "$source_dir/tools/demo.sh" --bin "$build_dir/bin" >"$scratch/demo.out" 2>&1; then
  cat "$scratch/demo.out"
  fail "the demonstration failed"
fi
grep -q '^Done: web ended by itself (FINISHED 0)' "$scratch/demo.out" ||
  { cat "$scratch/demo.out"; fail "the demonstration did not reach its end"; }
echo "the demonstration succeeded"
settle "the demonstration"
expect_nothing_left_by "the demonstration"

echo "== the simulator tests, without $conf and $state"
ctest --test-dir "$build_dir" -L simulator -j"$(nproc)" --output-on-failure </dev/null ||
  fail "simulator tests failed"
settle "the simulator tests"
expect_nothing_left_by "the simulator tests"

