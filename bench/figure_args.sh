# SPDX-License-Identifier: ISC
# Sourced first by every bench/<name>/figure.sh, with the script's own
# arguments: its one argument must be the directory of a build with the
# benchmarks (bench/run.sh makes one in build-bench/), checked before the
# figure installs, builds or runs anything.
if [ "$#" -ne 1 ] || [ ! -d "$1/bin" ] || [ ! -d "$1/bench-bin" ]; then
  echo "usage: $0 BUILD_DIR, the directory of a build with -DQUARNKIT_BENCH=ON (bench/run.sh makes one in build-bench/)" >&2
  exit 2
fi
