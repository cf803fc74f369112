#!/usr/bin/env bash
# Builds the benchmark and runs it: descriptions files of 12,500 to 100,000
# lines, then 1,000 mixed files probed by unpackprobe and by `file -b` side by
# side. Installs Debian's `file` package first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v file >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: the 'file' package is missing (run as root to install it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends file >/dev/null
fi

cmake -S . -B build-bench -DQUARNKIT_BENCH=ON -DQUARNKIT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target unpackprobe_bench >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
build-bench/bin/unpackprobe_bench "$@" | tee "$out"

# Time column (milliseconds for 1,000 files, so microseconds a file) of the
# two whole-program runs over the same files.
awk '
  $1 == "BM_UnpackprobeProgram/real_time" { ours = $2 }
  $1 == "BM_FileCommand/real_time" { theirs = $2 }
  END {
    if (ours > 0 && theirs > 0)
      printf "\nunpackprobe: %.1f us a file; file -b: %.1f us a file; %.1f times faster\n",
             ours, theirs, theirs / ours
  }' "$out"
