#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The tree's layering, checked: every target sees the whole tree as one
# include path, so the compiler lets any file include any header. This test
# reads every #include "..." of the sources and fails, naming the file and
# the line, when a file includes a header of a folder its own folder may not
# use. The standalone programs share nothing of the suite, the simulator
# nothing of the context library, the cgroup engine nothing of the
# simulator, and the runtime depends on nothing of the
# tree: a stray include would make that untrue without anyone noticing.
# Usage: layering_test.sh SOURCE_DIR
set -uo pipefail
set -f  # the rules' patterns are matched, never expanded to file names
cd "$1" || exit 1
export LC_ALL=C

# The folders each folder may include from besides its own; the first
# matching pattern decides. "quarnkit" is the generated build settings
# header (quarnkit/build_settings.h): constants of the build, no code.
# "*" allows everything. A folder with no row may include nothing but its
# own headers until it is given one.
rules='
programs/*     runtime context quarnkit
standalone/*
ctxsim         runtime cgroupkit
cgroupkit      runtime
runtime        quarnkit
context        runtime quarnkit
tests          *
fuzz           *
bench          *
'

# Sets `folder` to the folder path $1 belongs to: programs/<name> and
# standalone/<name> are each a folder of their own, elsewhere the top-level
# folder counts. (No subshell: the test runs it once per include.)
folder_of() {
  case $1 in
    programs/*/* | standalone/*/*)
      local rest=${1#*/}
      folder="${1%%/*}/${rest%%/*}"
      ;;
    */*) folder=${1%%/*} ;;
    *) folder=. ;;
  esac
}

# Sets `allowed` to the folders folder $1 may include from besides its own.
allowed_for() {
  local pattern rest
  allowed=
  while read -r pattern rest; do
    [ -n "$pattern" ] || continue
    # shellcheck disable=SC2053 # the rule's pattern is a glob on purpose
    if [[ $1 == $pattern ]]; then
      allowed=$rest
      return
    fi
  done <<<"$rules"
}

failed=0
checked=0
previous=
while IFS=: read -r file line header; do
  file=${file#./}
  if [ "$file" != "$previous" ]; then
    previous=$file
    folder_of "$file"
    own=$folder
    allowed_for "$own"
    dir=${file%/*}
  fi
  checked=$((checked + 1))
  # A header found beside the file is read from there, as the compiler
  # does; any other from the top of the tree.
  target=$header
  if [ -e "$dir/$header" ]; then
    target=$(realpath -m --relative-to=. "$dir/$header")
  fi
  folder_of "$target"
  used=$folder
  [ "$used" = "$own" ] && continue
  ok=0
  for one in $allowed; do
    # shellcheck disable=SC2053 # "*" allows every folder
    [[ $used == $one ]] && ok=1
  done
  if [ "$ok" -eq 0 ]; then
    echo "FAIL: $file:$line: includes \"$header\" of $used/, which $own/ may not use" \
         "(it may use its own headers${allowed:+ and those of: $allowed})"
    failed=1
  fi
done < <(find . \( -name .git -o -path './build*' -o -path ./fuzz/corpus \) -prune -o \
              -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.h.in' \) -print0 |
         xargs -0 -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
         sed -E 's/^([^:]*):([0-9]+):[^"]*"([^"]*)".*/\1:\2:\3/')

[ "$checked" -gt 0 ] || { echo "FAIL: no #include \"...\" found in $1"; exit 1; }
[ "$failed" -eq 0 ] && echo "layering: each of $checked quoted includes is one its folder may use"
exit "$failed"
