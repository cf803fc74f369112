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

# The normal build (g++, warnings as errors). The benchmarks are built too,
# so they keep compiling; bench/run.sh runs them, never the tests.
build_normal() {
  cmake -S . -B build -DQUARNKIT_WERROR=ON -DQUARNKIT_BENCH=ON "${launcher[@]}" >/dev/null &&
    cmake --build build -j"$jobs"
}

test_normal() {
  ctest --test-dir build --output-on-failure -j"$jobs" "$@"
}

# AddressSanitizer and UndefinedBehaviorSanitizer: the programs and their tests.
build_sanitize() {
  cmake -S . -B build-sanitize -DQUARNKIT_SANITIZE=ON -DQUARNKIT_WERROR=ON "${launcher[@]}" >/dev/null &&
    cmake --build build-sanitize -j"$jobs"
}

# The release tests (package, installed files, completion) check what is
# shipped, which the sanitizers have nothing to say about.
test_sanitize() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-sanitize --output-on-failure -j"$jobs" --label-exclude release "$@"
}
