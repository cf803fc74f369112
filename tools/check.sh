#!/usr/bin/env bash
# Sets up and runs every test of quarnkit:
#   1. the normal build (g++, warnings as errors) and all its tests;
#   2. the same with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. a clang build of every program and fuzz target, each target run for
#      a bounded time (QUARNKIT_FUZZ_SECONDS, default 20), failing on any finding.
# The manual pages are linted by mandoc as one of the tests.
#
# The normal tests spend much of their time waiting (on locks, time limits,
# other processes), so the sanitizer and fuzz builds run beside them. Each
# stage's output is kept in build-logs/ and shown when the stage is over; the
# wall time of every stage is shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/preflight.sh test
tools/setup.sh test

source tools/test-builds.sh
fuzz_seconds=${QUARNKIT_FUZZ_SECONDS:-20}
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

started=$SECONDS
show_times() {
  printf '\n==== stage times (wall clock; stages side by side overlap)\n'
  [ -f "$logs/times" ] && cat "$logs/times"
  printf '%-48s %4d s\n' "all, set-up included" $((SECONDS - started))
}
trap show_times EXIT

log_of() {
  local name
  name=$(printf %s "$1" | tr -cs 'a-zA-Z0-9' '-')
  printf '%s/%s.log' "$logs" "${name%-}"
}

# run_stage NAME COMMAND...: runs the command with its output in the stage's
# log and notes its wall time; the status is the command's.
run_stage() {
  local name=$1 begin=$SECONDS status=0
  shift
  "$@" >"$(log_of "$name")" 2>&1 || status=$?
  printf '%-48s %4d s\n' "$name" $((SECONDS - begin)) >>"$logs/times"
  return "$status"
}

show_stage() {
  printf '\n==== %s\n' "$1"
  cat "$(log_of "$1")"
}

# stage NAME COMMAND...: run_stage, then its output.
stage() {
  local status=0
  run_stage "$@" || status=$?
  show_stage "$1"
  return "$status"
}

# Every program as well as the fuzz targets, so clang's warnings are errors
# for all the code that ships.
build_fuzz() {
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUARNKIT_FUZZ=ON -DQUARNKIT_TESTS=OFF -DQUARNKIT_WERROR=ON "${launcher[@]}" >/dev/null &&
    cmake --build build-fuzz -j"$jobs"
}

# One fuzz target for the set time. Its corpus stays in the build tree, so
# each run starts from what the earlier ones found; the checked-in seeds are
# added to it every time.
fuzz_one() {
  local target=$1 name corpus seeds log status=0
  name=$(basename "$target")
  corpus=build-fuzz/corpus/$name
  seeds=fuzz/corpus/$name
  log=build-fuzz/fuzz-$name.log
  mkdir -p "$corpus" build-fuzz/findings
  [ -d "$seeds" ] && cp -rn "$seeds"/. "$corpus"/
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/findings/$name-" -print_final_stats=0 "$corpus" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 || echo done)"
  else
    echo "$name: FINDING"
    tail -40 "$log"
  fi
  return "$status"
}

# Every fuzz target, as many side by side as there are processors.
fuzz_all() {
  local target findings=0 running=0
  for target in build-fuzz/fuzz-bin/*; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$jobs" ]; then
      wait -n || findings=$((findings + 1))
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || findings=$((findings + 1))
    running=$((running - 1))
  done
  if [ "$findings" -gt 0 ]; then
    echo "fuzzing: $findings target(s) found a fault" >&2
    return 1
  fi
}

# beside BACKGROUND SHOW NAME COMMAND...: the stage NAME, shown as it ends,
# with the function BACKGROUND running beside it; once both are over, the
# function SHOW shows what the background did. Fails if either failed.
beside() {
  local background=$1 show=$2 pid status=0
  shift 2
  "$background" &
  pid=$!
  stage "$@" || status=$?
  wait "$pid" || status=1
  "$show"
  return "$status"
}

stage "build (g++)" build_normal

# The normal tests, and beside them the other two builds.
other_builds() {
  run_stage "build with the sanitizers" build_sanitize && run_stage "build with clang, fuzz targets included" build_fuzz
}
show_other_builds() {
  show_stage "build with the sanitizers"
  [ ! -f "$(log_of "build with clang, fuzz targets included")" ] || show_stage "build with clang, fuzz targets included"
}
beside other_builds show_other_builds "tests" test_normal || exit 1

# The sanitizer tests wait much as well; the fuzzers run beside them.
fuzz_stage="fuzzing, ${fuzz_seconds} s a target, ${jobs} at a time"
fuzzing() { run_stage "$fuzz_stage" fuzz_all; }
show_fuzzing() { show_stage "$fuzz_stage"; }
beside fuzzing show_fuzzing "tests under the sanitizers" test_sanitize || exit 1

printf '\n==== all tests passed\n'
