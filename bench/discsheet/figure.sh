#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Figure: discsheet converting databases of 10,000 and 100,000 discs,
# beside creating the same files with a plain C loop.
# Called by bench/run.sh with the release build directory as $1, from the
# repository's root; prints the figure's JSON rows on standard output.
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"
build=$1
exec "$build/bench-bin/discsheet_bench"
