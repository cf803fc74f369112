# SPDX-License-Identifier: ISC
# The two test builds that tools/check.sh and tools/soak.sh share: how each
# is configured, built and tested. Sourced from the top of the tree, not run.

jobs=$(nproc)

# With ccache installed, compiled objects are kept between runs and clones
# (in ccache's own directory, outside the tree). Paths below the top of the
# tree are hashed as relative ones, so a clone in another place hits too.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

# Each build is configured with the settings the test command depends on
# given explicitly, the tests on among them: a build tree keeps its earlier
# settings, and one configured by hand without the tests would otherwise
# test nothing. Building builds every target, each test program among them,
# from this tree.
test_settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNKIT_TESTS=ON -DQUARNKIT_WERROR=ON)

# The normal build (g++, warnings as errors). The benchmarks are built too,
# so they keep compiling; bench/run.sh runs them, never the tests.
build_normal() {
  cmake -S . -B build "${test_settings[@]}" -DQUARNKIT_BENCH=ON -DQUARNKIT_SANITIZE=OFF -DQUARNKIT_FUZZ=OFF \
    "${launcher[@]}" >/dev/null &&
    cmake --build build -j"$jobs"
}

test_normal() {
  run_tests build "$@"
}

# run_tests BUILD [CTEST OPTIONS...]: runs the tests of BUILD that the
# options select, and fails unless ctest ran every one the build defines
# for those options (as `ctest -N` counts them), at least one: a test
# reported "Not Run" (its program is missing) did not run. Its last line
# counts them; TEST_COUNTS, if set, names a file that gets that line too.
run_tests() {
  local build=$1 defined results not_run skipped ran status=0 line
  shift
  local output=$build/Testing/ctest-output.log
  defined=$(ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: \([0-9][0-9]*\)$/\1/p')
  if [ "${defined:-0}" -eq 0 ]; then
    line="$build: FAILED, the build defines no tests"
    status=1
  else
    mkdir -p "$build/Testing"
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" | tee "$output" || status=$?
    # A line per test that ctest started and ended: "N/M Test #K: NAME ... RESULT",
    # M the number it runs; a failed test's output may hold lines of a ctest
    # it ran itself, which count other tests.
    local ended="^ *[0-9]+/$defined Test +#[0-9]+: "
    results=$(grep -cE "$ended" "$output" || true)
    not_run=$(grep -E "$ended" "$output" | grep -c '\*\*\*Not Run' || true)
    skipped=$(grep -E "$ended" "$output" | grep -c '\*\*\*Skipped' || true)
    ran=$((results - not_run))
    line="$build: $defined tests defined, $ran run"
    [ "$skipped" -eq 0 ] || line+=", $skipped of them skipped (each says why in the log)"
    if [ "$ran" -ne "$defined" ]; then
      line="$build: FAILED, ctest ran $ran of the $defined tests the build defines"
      [ "$not_run" -eq 0 ] || line+=" ($not_run not run: their programs are missing)"
      status=1
    fi
  fi
  printf '\n%s\n' "$line"
  if [ -n "${TEST_COUNTS:-}" ]; then printf '%s\n' "$line" >>"$TEST_COUNTS"; fi
  return "$status"
}

# clang with AddressSanitizer and UndefinedBehaviorSanitizer: every program,
# the tests and the fuzz targets, warnings as errors. A tree configured for
# another compiler (by an earlier version of this file) is made anew.
# The optimiser at the level the sanitizers are made for, and line tables
# alone for their reports: a quarter less compiling than -O2 -g.
sanitize_flags="-O1 -gline-tables-only -DNDEBUG"
build_sanitize() {
  if [ -f build-sanitize/CMakeCache.txt ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' build-sanitize/CMakeCache.txt; then
    rm -rf build-sanitize
  fi
  cmake -S . -B build-sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitize_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitize_flags" \
    "${test_settings[@]}" -DQUARNKIT_SANITIZE=ON -DQUARNKIT_FUZZ=ON "${launcher[@]}" >/dev/null &&
    cmake --build build-sanitize -j"$jobs"
}

# The release tests (package, installed files, completion) check what is
# shipped, which the sanitizers have nothing to say about.
test_sanitize() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    run_tests build-sanitize --label-exclude release "$@"
}

# ---- Fuzzing -----------------------------------------------------------------
# fuzz_all SECONDS: every fuzz target of the sanitizer build, as many side by
# side as there are processors. Each first replays its whole corpus, then
# fuzzes until SECONDS have passed since its start. The corpus stays in the
# build tree (build-sanitize/fuzz-corpus/NAME), so each run starts from what
# the earlier ones found; the checked-in seeds are added to it every time.
# A finding is kept in build-sanitize/fuzz-findings/; the status is 1 if any
# target found a fault. FUZZ_FINDINGS, if set, names a file that gets a line
# "NAME LOG" for each target that did.
fuzz_all() {
  local seconds=$1 target findings=0 running=0
  for target in build-sanitize/fuzz-bin/*; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$jobs" ]; then
      wait -n || findings=$((findings + 1))
      running=$((running - 1))
    fi
    fuzz_one "$target" "$seconds" &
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

fuzz_one() {
  local target=$1 seconds=$2 name corpus seeds log status=0
  name=$(basename "$target")
  corpus=build-sanitize/fuzz-corpus/$name
  seeds=fuzz/corpus/$name
  log=build-sanitize/fuzz-$name.log
  mkdir -p "$corpus" build-sanitize/fuzz-findings
  if [ -d "$seeds" ]; then cp -rn "$seeds"/. "$corpus"/; fi
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-sanitize/fuzz-findings/$name-" -print_final_stats=0 "$corpus" >"$log" 2>&1 ||
    status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: $(find "$corpus" -type f | wc -l) inputs replayed, $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 || echo done)"
  else
    echo "$name: FINDING (log: $log)"
    if [ -n "${FUZZ_FINDINGS:-}" ]; then echo "$name $log" >>"$FUZZ_FINDINGS"; fi
    tail -40 "$log"
  fi
  return "$status"
}
