#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every manual page shows the messages it quotes whole. mdoc reads a word
# that names a macro (No, Ar, Op ...) on a macro line as that macro, so a
# quoted message like "x: No such file" renders as "x: such file", and the
# linter does not notice. The messages are taken from the program's own
# string literals and the C library's error texts, so a message added to a
# program or a page later is checked as well.
# Usage: page_messages_test.sh SOURCE_DIR MANUAL_PAGE...
set -uo pipefail
src=$(realpath "$1")
shift
export LC_ALL=C

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The texts a program writes, one a line: the pieces of its string literals
# between format directives, tabs and line ends, and the error texts its
# reports end with. Pieces of one word are left out: they show up in any
# page by chance.
messages_of() {
  local dirs=("$src/runtime" "$src/context")
  local dir
  for dir in "$src/programs/$1" "$src/standalone/$1" "$src/$1"; do
    [ -d "$dir" ] && dirs+=("$dir")
  done
  {
    find "${dirs[@]}" \( -name '*.cc' -o -name '*.h' \) -exec grep -ohE '"([^"\\]|\\.)*"' {} + |
      sed -e 's/^"//' -e 's/"$//' -e 's/\\[nt]/\n/g' -e 's/%[-#0-9.]*[lhz]*[diuxXsc]/\n/g' \
          -e 's/\\"/"/g' -e 's/\\\\/\\/g'
    perl -MPOSIX -e 'print strerror($_), "\n" for 1 .. 133'
  } | sed -e 's/^ *//' -e 's/ *$//' -e 's/  */ /g' | grep -E '[A-Za-z].* .*[A-Za-z]' | sort -u
}

# A page's source with the escapes that stand for one plain character
# resolved, so that a message reads there as it is written.
plain_source() {
  sed -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\(dq/"/g' -e "s/\\\\(aq/'/g" \
      -e 's/\\ / /g' -e 's/  */ /g' "$1"
}

# The page as a reader sees it, on one line with single blanks.
rendered() {
  mandoc -Tascii -O width=1000 "$1" | sed 's/.\x08//g' | tr '\n' ' ' | sed 's/  */ /g'
}

pages=0
for page in "$@"; do
  [ -f "$page" ] || continue
  pages=$((pages + 1))
  name=$(basename "$page")
  program=${name%.*}
  messages_of "$program" >"$scratch/messages"
  plain_source "$page" >"$scratch/source"
  rendered "$page" >"$scratch/rendered"
  # The messages the page quotes, and each must be found in the rendering.
  while IFS= read -r message; do
    grep -qF -- "$message" "$scratch/rendered" || fail "$name: the rendered page lacks \"$message\""
  done < <(grep -ohF -f "$scratch/messages" "$scratch/source" | sort -u)
done
[ "$pages" -gt 0 ] || fail "no manual pages given"

[ "$failed" -eq 0 ] && echo "manual pages: every quoted message shows whole"
exit "$failed"
