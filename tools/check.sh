#!/usr/bin/env bash
# Sets up and runs every test of quarnkit:
#   1. the normal build (g++, warnings as errors) and all its tests;
#   2. the same with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. a clang build of every fuzz target, each run for a bounded time
#      (QUARNKIT_FUZZ_SECONDS, default 20) and failing on any finding.
# The manual pages are linted by mandoc as one of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/preflight.sh
tools/setup.sh test

jobs=$(nproc)
fuzz_seconds=${QUARNKIT_FUZZ_SECONDS:-20}

step() { printf '\n==== %s\n' "$*"; }

step "build (g++)"
# The benchmarks are built too, so they keep compiling; they are run by
# bench/run.sh, never here.
cmake -S . -B build -DQUARNKIT_WERROR=ON -DQUARNKIT_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
step "tests"
ctest --test-dir build --output-on-failure -j"$jobs"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DQUARNKIT_SANITIZE=ON -DQUARNKIT_WERROR=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
step "tests under the sanitizers"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

step "build with clang, fuzz targets included"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARNKIT_FUZZ=ON -DQUARNKIT_TESTS=OFF -DQUARNKIT_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs"

step "fuzzing, ${fuzz_seconds}s a target"
findings=0
for target in build-fuzz/fuzz-bin/*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  log=$(mktemp)
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$corpus/" -print_final_stats=0 "$corpus" >"$log" 2>&1; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 || echo done)"
  else
    echo "$name: FINDING"
    tail -40 "$log"
    findings=$((findings + 1))
  fi
  rm -rf "$corpus" "$log"
done
if [ "$findings" -gt 0 ]; then
  echo "fuzzing: $findings target(s) found a fault" >&2
  exit 1
fi

step "all tests passed"
