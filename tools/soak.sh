#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/soak.sh [RUNS]: runs the tests of the normal and of the sanitizer
# build RUNS times each (default 5), as tools/check.sh runs them, beside a
# load that starts processes all the time: five loops per processor, each
# starting short shells without pause. A test that passes only on an idle
# machine fails here. Lists every test that failed at least once, with how
# often; exit status 1 if any did.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: tools/soak.sh [RUNS]" >&2
  exit 2
fi
source tools/run-lock.sh
take_run_lock soak
tools/preflight.sh test
tools/setup.sh test

source tools/test-builds.sh
logs=build-logs/soak
rm -rf "$logs"
mkdir -p "$logs"

# The tests' temporary files go to a directory of the run's own, removed at
# its end, also when it is interrupted (readable to all, for the test that
# runs a program as another user below it).
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarnkit-soak.XXXXXX")
chmod 755 "$run_tmp"
export TMPDIR=$run_tmp
load=()
finish() {
  local pid
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  # --one-file-system: a file system a killed test left mounted stays.
  rm -rf --one-file-system "$run_tmp" 2>/dev/null || echo "soak: could not remove all of $run_tmp" >&2
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

for step in build_normal build_sanitize; do
  echo "soak: $step (log: $logs/$step.log)"
  if ! "$step" >"$logs/$step.log" 2>&1; then
    tail -50 "$logs/$step.log"
    exit 1
  fi
done
for ((i = 0; i < 5 * jobs; i++)); do
  sh -c 'while :; do sh -c true; done' &
  load+=($!)
done
echo "soak: $runs run(s) of each build beside ${#load[@]} loops starting shells"

declare -A failures=()
for build in build build-sanitize; do
  for ((run = 1; run <= runs; run++)); do
    rm -f "$build/Testing/Temporary/LastTestsFailed.log"
    begin=$SECONDS
    status=0
    if [ "$build" = build ]; then
      test_normal >"$logs/$build-$run.log" 2>&1 || status=$?
    else
      test_sanitize >"$logs/$build-$run.log" 2>&1 || status=$?
    fi
    failed=0
    if [ -f "$build/Testing/Temporary/LastTestsFailed.log" ]; then
      # Lines of "NUMBER:NAME".
      while IFS=: read -r _ name; do
        failures["$build $name"]=$((${failures["$build $name"]:-0} + 1))
        failed=$((failed + 1))
      done <"$build/Testing/Temporary/LastTestsFailed.log"
    elif [ "$status" -ne 0 ]; then
      failures["$build (ctest itself, see $logs/$build-$run.log)"]=$((${failures["$build (ctest itself, see $logs/$build-$run.log)"]:-0} + 1))
      failed=1
    fi
    printf '%-15s run %d/%d: %d failed, %d s\n' "$build" "$run" "$runs" "$failed" $((SECONDS - begin))
  done
done

if [ "${#failures[@]}" -eq 0 ]; then
  echo "soak: every test passed every run"
  exit 0
fi
echo "soak: failed at least once (outputs in $logs/):"
for key in "${!failures[@]}"; do
  printf '  %-70s %d of %d\n' "$key" "${failures[$key]}" "$runs"
done | sort
exit 1
