#!/usr/bin/env bash
# Sets up, builds and shows quarnkit at work.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@" || printf '(exit status %d)\n' "$?"; }

say "The version banner every suite program shows:"
show build/bin/enterzone-legacy --version
say "A script of the legacy context interface stops at once, instead of running its command outside a context:"
show build/bin/enterzone-legacy --xid 42 --hostname web -- /bin/echo "never printed"
