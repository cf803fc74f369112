#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The README and the documents of doc/ and bench/ hold to the tree they
# describe: every relative link and every file of the tree they name
# exists, the README's tables of programs link every manual page, and the
# table of build settings names every setting of the build, no more.
# Usage: docs_test.sh SOURCE_DIR MANUAL_PAGE...
set -uo pipefail
src=$(realpath "$1")
shift
cd "$src" || exit 1
export LC_ALL=C

failed=0
fail() { echo "FAIL: $*"; failed=1; }

documents=(README.md doc/*.md bench/README.md)
for document in "${documents[@]}"; do
  [ -f "$document" ] || { fail "no $document"; continue; }
  dir=$(dirname "$document")
  # Links: [text](target), a relative target without its #anchor.
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:* | '#'*) continue ;; esac
    [ -e "$dir/${target%%#*}" ] || fail "$document links to $target, which does not exist"
  done < <(grep -oE '\]\([^)]+\)' "$document" | sed -e 's/^](//' -e 's/)$//')
  # Files of the tree named in backquotes, as in `tools/check.sh`; names
  # with a placeholder (<name>, *) stand for many.
  while IFS= read -r path; do
    [[ $path == *[\<\>*]* ]] && continue
    [ -e "$path" ] || fail "$document names $path, which does not exist"
  done < <(grep -oE '`(tools|bench|doc|tests|cmake|ctxsim|fuzz|programs|standalone|runtime|context)/[^` ]*`' "$document" |
    tr -d '`' | sort -u)
done

# Every manual page is linked from the README's tables of programs.
for page in "$@"; do
  relative=${page#"$src"/}
  grep -qF "]($relative)" README.md || fail "README.md has no link to $relative"
done

# The settings table: the first column's names against the cache settings
# and options of the CMake files.
documented=$(grep -oE '^\| `QUARNKIT_[A-Z_]+`' doc/building.md | tr -d '|` ' | sort -u)
defined=$(find . -path ./build\* -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print0 |
  xargs -0 perl -0777 -ne 'print "$1\n" while /\bset\(\s*(QUARNKIT_\w+)[^)]*?\bCACHE\b/g;
                            print "$1\n" while /\boption\(\s*(QUARNKIT_\w+)/g' | sort -u)
if [ "$documented" != "$defined" ]; then
  fail "doc/building.md's settings differ from the build's (- documented, + defined):"
  diff <(printf '%s\n' "$documented") <(printf '%s\n' "$defined") | grep '^[<>]' | sed -e 's/^</  -/' -e 's/^>/  +/'
fi

[ "$failed" -eq 0 ] && echo "documents: links, named files, programs and settings as in the tree"
exit "$failed"
