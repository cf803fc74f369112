#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/fuzz.sh [SECONDS]: fuzzes every fuzz target for SECONDS (default 300)
# each, as many side by side as there are processors, in the sanitizer build
# that tools/check.sh makes (built here if needed). Each target first replays
# its corpus, which is kept between runs in build-sanitize/fuzz-corpus/, so
# every run goes on from what the earlier ones found. A finding is kept in
# build-sanitize/fuzz-findings/ and makes the exit status 1.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -euo pipefail
seconds=${1:-300}
if [ "$#" -gt 1 ] || ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: tools/fuzz.sh [SECONDS]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source tools/run-lock.sh
take_run_lock fuzz
tools/setup.sh test
source tools/test-builds.sh
echo "fuzz: building the sanitizer build (log: build-logs/fuzz-build.log)"
mkdir -p build-logs
if ! build_sanitize >build-logs/fuzz-build.log 2>&1; then
  tail -50 build-logs/fuzz-build.log
  exit 1
fi
echo "fuzz: every target for $seconds s, $jobs at a time"
fuzz_all "$seconds"
