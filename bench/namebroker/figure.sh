#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Figure: a namebroker lookup over the pipe protocol beside a ping to the
# same broker, with passwd files of 1,000, 10,000 and 100,000 entries; the
# first lookup's time and memory in account files at the 64 MiB limit.
# Called by bench/run.sh with the release build directory as $1, from the
# repository's root; prints the figure's JSON rows on standard output.
# The broker changes its root and runs under the simulator: root only.
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"
build=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "namebroker figure: needs root (the broker changes its root)" >&2
  exit 1
fi
exec "$build/bench-bin/namebroker_bench"
