#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every manual page passes mandoc's lint, its style notes included, and its
# footer names the suite and its version.
# Usage: page_lint_test.sh VERSION MANUAL_PAGE...
set -uo pipefail
version=$1
shift
[ "$#" -gt 0 ] || { echo "FAIL: no manual pages given"; exit 1; }

failed=0
# A reference to a page this machine has not installed is no fault of the
# page: the suite's own pages before installation, other packages' pages.
notes=$(mandoc -T lint -W style "$@" 2>&1 |
  grep -v -e ': STYLE: referenced manual not found: ' -e '^mandoc: outdated mandoc.db ')
if [ -n "$notes" ]; then
  printf '%s\n' "$notes"
  echo "FAIL: mandoc's notes above"
  failed=1
fi

# The footer: ".Os quarnkit VERSION", which man shows at the foot of the page.
for page in "$@"; do
  os=$(grep -m1 '^\.Os' "$page")
  [ "$os" = ".Os quarnkit $version" ] || { echo "FAIL: $page: '$os', expected '.Os quarnkit $version'"; failed=1; }
done

[ "$failed" -eq 0 ] && echo "manual pages: lint clean, footers with quarnkit $version"
exit "$failed"
