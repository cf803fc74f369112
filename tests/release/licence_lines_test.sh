#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every source file of the tree carries its licence as an SPDX line,
# "SPDX-License-Identifier: ISC" in the comment form of its language, on
# its first line, or on its second after a script's "#!" line or an editor's
# mode line. Files added later are held to it as well: code, build files,
# manual pages and scripts, found by their names or their "#!".
# Usage: licence_lines_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
export LC_ALL=C

failed=0
checked=0
while IFS= read -r -d '' file; do
  case $file in
    *.cc | *.h | *.c | *.sh | *.cmake | *.cmake.in | *.h.in | *.bash.in | */CMakeLists.txt | *.[18]) ;;
    *)
      # Other files count when they are scripts.
      [ -x "$file" ] && [ "$(head -c 2 "$file")" = '#!' ] || continue
      ;;
  esac
  checked=$((checked + 1))
  if ! head -n 2 "$file" | grep -q 'SPDX-License-Identifier: ISC'; then
    echo "FAIL: $file has no 'SPDX-License-Identifier: ISC' line at its top"
    failed=1
  elif head -n 2 "$file" | grep -q '^#!' && [ "$(head -c 2 "$file")" != '#!' ]; then
    echo "FAIL: $file: the '#!' line is no longer first"
    failed=1
  fi
done < <(find . \( -name '.git' -o -path './build*' -o -path ./fuzz/corpus \) -prune -o -type f -print0)

[ "$checked" -gt 0 ] || { echo "FAIL: no source files found in $1"; exit 1; }
[ "$failed" -eq 0 ] && echo "licence: every one of $checked source files carries its SPDX line"
exit "$failed"
