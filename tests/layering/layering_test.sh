#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The tree's layering, what of it the build does not check itself. The build
# lets a file include a header only where the file's target links the
# header's target (each header's guard: cmake/QuarnkitProgram.cmake), so a
# forbidden include fails to compile however it is spelt. This test reads
# the sources and fails, naming the file and the line:
# - on an include that crosses the table of folders below, which says the
#   same as the link graph, in a form a reader checks at a glance;
# - on an include of the tree's headers that is not spelt as the tree
#   spells them: between quotes, without `..`, the header named by a literal;
# - on an include of ctxsim's transport by its backends, which the build
#   holds them to as well (they are compiled in libraries without it), said
#   here in a form a reader checks at a glance;
# - on a header of a folder that builds targets without the guard of one of
#   them, and on a definition of a guard's macro anywhere but in the build.
# Usage: layering_test.sh SOURCE_DIR HEADER_OWNERS
#   HEADER_OWNERS: lines "FOLDER MACRO TARGET", the guards the build defines.
set -uo pipefail
set -f  # the rules' patterns are matched, never expanded to file names
shopt -s extglob
owners=$(realpath "$2") || exit 1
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

# Inside ctxsim: its contexts (the two backends) never
# use its transport (the supervisor, which receives the calls and answers
# them). Patterns on the including file's path, and on the header's.
contexts='ctxsim/memory_model.*|ctxsim/cgroup_contexts.*'
transport='ctxsim/supervisor.h|ctxsim/notifications*|ctxsim/loop*|ctxsim/filter.*|ctxsim/launch.*|ctxsim/memory_jobs.*|ctxsim/ended_waits*'

failed=0
fail() { echo "FAIL: $*"; failed=1; }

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

# Whether $1 names a header of the tree by its path from the top: its first
# folder is one of the tree's, or the generated build settings'.
tree_header() {
  [[ $1 == */* ]] && { [ "${1%%/*}" = quarnkit ] || [ -d "${1%%/*}" ]; }
}

sources() {
  find . \( -name .git -o -path './build*' -o -path ./fuzz/corpus \) -prune -o \
    -type f \( "$@" \) -print0
}

checked=0
previous=
while IFS=: read -r file line text; do
  file=${file#./}
  if [ "$file" != "$previous" ]; then
    previous=$file
    folder_of "$file"
    own=$folder
    allowed_for "$own"
    dir=${file%/*}
  fi
  checked=$((checked + 1))
  [[ $text =~ ^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*(.*)$ ]] && text=${BASH_REMATCH[2]}
  case $text in
    '"'*'"'*) header=${text#\"} header=${header%%\"*} quoted=1 ;;
    '<'*'>'*) header=${text#<} header=${header%%>*} quoted=0 ;;
    *)
      fail "$file:$line: includes a header that a macro names ($text): spell it out"
      continue
      ;;
  esac
  if [[ /$header/ == */../* || $header == /* ]]; then
    fail "$file:$line: includes \"$header\": a path through '..', or an absolute one, reaches past the layering;" \
         "name the header from the top of the tree"
    continue
  fi
  if [ "$quoted" -eq 0 ]; then
    tree_header "$header" && fail "$file:$line: includes <$header>: the tree's headers are included between quotes"
    continue
  fi
  # A header found beside the file is read from there, as the compiler
  # does; any other from the top of the tree.
  target=$header
  if [ -e "$dir/$header" ]; then
    target=$(realpath -m --relative-to=. "$dir/$header")
  fi
  # shellcheck disable=SC2053 # the patterns are globs on purpose
  if [[ $file == @($contexts) && $target == @($transport) ]]; then
    fail "$file:$line: includes \"$header\": ctxsim's contexts do not use its transport"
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
    fail "$file:$line: includes \"$header\" of $used/, which $own/ may not use" \
         "(it may use its own headers${allowed:+ and those of: $allowed})"
  fi
done < <(sources -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.h.in' |
         xargs -0 -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include')

[ "$checked" -gt 0 ] || { echo "FAIL: no #include found in $1"; exit 1; }

# Every header of a folder that builds targets starts with the guard of one
# of them: "#ifndef QUARNKIT_USES_<NAME>", an #error, "#endif".
guards=0
while read -r folder _; do
  [ -d "$folder" ] || continue
  while IFS= read -r -d '' header; do
    guard=$(awk '/^#ifndef QUARNKIT_USES_[A-Z0-9_]+$/ { getline error; getline end
                   if (error ~ /^#error "/ && end == "#endif") print $2; exit }' "$header")
    if [ -z "$guard" ] || ! grep -qx "$folder $guard [^ ]*" "$owners"; then
      fail "$header: has no guard of a target of $folder/" \
           "(one of: $(grep "^$folder " "$owners" | cut -d' ' -f2 | paste -sd' '))"
    fi
    guards=$((guards + 1))
  done < <(find "$folder" -maxdepth 1 -name '*.h' -print0)
done < <(sort -u -k1,1 "$owners")
[ "$guards" -gt 0 ] || fail "no guarded header found from $2"

# The guards' macros come from the build alone (a target and what links
# it); a file that defined one would read headers its target does not link.
while IFS=: read -r file line text; do
  case $file in
    ./cmake/QuarnkitProgram.cmake | ./tests/layering/*) continue ;;
  esac
  [[ $file == *.h?(.in) && $text =~ ^#ifndef\ QUARNKIT_USES_[A-Z0-9_]+$ ]] && continue
  fail "${file#./}:$line: names a guard's macro, which only the build defines: $text"
done < <(sources -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.in' -o -name '*.cmake' \
                 -o -name CMakeLists.txt -o -name '*.sh' |
         xargs -0 -r grep -H -n 'QUARNKIT_USES_')

[ "$failed" -eq 0 ] && echo "layering: none of the $checked includes crosses it, and each of the $guards headers carries its target's guard"
exit "$failed"
