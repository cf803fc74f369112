#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The build refuses an include that the layering forbids, however it is
# spelt. For each case below, the forbidden include goes through the
# compiler's preprocessor (where headers are looked up, and the guards
# stop) in every spelling that reaches a header: its name from the top of
# the tree, between quotes or angle brackets; a path through a folder the
# target may use and `..`; a path relative to the including file; an
# absolute path; the bare name from a file beside the header. Each takes the
# include path and the definitions of a real target of the build, and must
# fail for the right reason: where the spelling reaches the header, its
# guard stops it; where it reaches nothing, no header is found. The header
# the target may use must pass with the same flags.
# Usage: forbidden_includes_test.sh CXX SOURCE_DIR GENERATED_DIR FLAGS_DIR
#   FLAGS_DIR holds TARGET.includes and TARGET.definitions, one a line.
set -uo pipefail
shopt -s extglob
cxx=$1
src=$(realpath "$2") && generated=$(realpath "$3") && flags_dir=$(realpath "$4") || exit 1
export LC_ALL=C

# A target, a header it may include, and one it may not.
cases='
anchorsock        context/qc.h                      ctxsim/scenario.h
anchorsock        runtime/runtime.h                 programs/boundrun/limit_value.h
mboxguard         standalone/mboxguard/mail_lock.h  runtime/runtime.h
ctxsim            runtime/runtime.h                 context/qc.h
ctxsim            runtime/runtime.h                 quarnkit/build_settings.h
quarnkit_runtime  runtime/cmdline.h                 context/registry.h
quarnkit_context  context/qc.h                      programs/endwatch/wait_rules.h
ctxsim_core       ctxsim/memory_model.h             ctxsim/supervisor.h
ctxsim_cgroup_backend ctxsim/cgroup_contexts.h ctxsim/supervisor.h
ctxsim_commands   ctxsim/commands.h                 ctxsim/supervisor.h
quarnkit_cgroup   cgroupkit/cgroup.h                ctxsim/scenario.h
'

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# preprocess DIR LINE: preprocesses LINE as a source file in DIR, the
# directory that a quoted include looks in first, with the target's flags;
# the compiler's messages go to $scratch/messages.
preprocess() {
  (cd "$1" && "$cxx" -std=c++20 -E -o /dev/null -Wfatal-errors "${flags[@]}" -x c++ - <<<"$2") \
    >"$scratch/messages" 2>&1
}

# reaches DIR NAME: whether the compiler finds a file by NAME from a file in
# DIR: beside it, or below one of the target's include roots.
reaches() {
  local root
  [[ $2 == /* ]] && { [ -e "$2" ]; return; }
  [ -e "$1/$2" ] && return 0
  for root in "${roots[@]}"; do
    [ -e "$root/$2" ] && return 0
  done
  return 1
}

while read -r target allowed forbidden; do
  [ -n "$target" ] || continue
  if ! mapfile -t roots <"$flags_dir/$target.includes" ||
     ! mapfile -t definitions <"$flags_dir/$target.definitions"; then
    fail "$target: no flags in $flags_dir"
    continue
  fi
  flags=()
  for root in "${roots[@]}"; do [ -n "$root" ] && flags+=("-I$root"); done
  for definition in "${definitions[@]}"; do [ -n "$definition" ] && flags+=("-D$definition"); done

  if ! preprocess "$scratch" "#include \"$allowed\""; then
    fail "$target cannot include \"$allowed\", which it may use:"
    head -n 5 "$scratch/messages"
    continue
  fi

  file=$src/$forbidden
  [[ $forbidden == quarnkit/* ]] && file=$generated/$forbidden
  [ -e "$file" ] || { fail "no $file to include"; continue; }
  allowed_dir=$(dirname "$allowed")
  # Each spelling: the directory of the including file, then its include.
  spellings=(
    "$scratch" "\"$forbidden\""
    "$scratch" "<$forbidden>"
    "$scratch" "\"$allowed_dir/${allowed_dir//+([^\/])/..}/$forbidden\""
    "$scratch" "\"$(realpath -m --relative-to="$scratch" "$file")\""
    "$scratch" "\"$file\""
    "$(dirname "$file")" "\"$(basename "$file")\""
  )
  for ((i = 0; i < ${#spellings[@]}; i += 2)); do
    dir=${spellings[i]} include=${spellings[i + 1]}
    name=${include:1:-1}
    where=
    [ "$dir" = "$scratch" ] || where=" beside it"
    if reaches "$dir" "$name"; then
      expected="${forbidden//./\\.}: for "
      reason="stopped by the header's guard"
    else
      expected="No such file or directory|file not found"
      reason="no such header"
    fi
    if preprocess "$dir" "#include $include"; then
      fail "$target passes #include $include$where, which the layering forbids"
    elif ! grep -qE "$expected" "$scratch/messages"; then
      fail "$target: #include $include$where fails, but not as expected ($reason):"
      head -n 5 "$scratch/messages"
    else
      echo "ok: $target: #include $include$where: $reason"
    fi
  done
done <<<"$cases"
exit "$failed"
