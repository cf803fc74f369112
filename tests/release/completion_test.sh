#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The bash completion: loaded into a bash, it offers each program's options,
# the arguments they take, guests of the registry and the commands of an
# exec chain; and it stays in step with the programs and their manual
# pages.
# Usage: completion_test.sh COMPLETION_FILE BIN_DIR MANUAL_PAGE...
set -uo pipefail
completion=$(realpath "$1") bin=$(realpath "$2")
pages=("${@:3}")
export LC_ALL=C
[ -x "$bin/endwatch" ] && [ "${#pages[@]}" -gt 0 ] || { echo "no programs in $bin or no manual pages given"; exit 1; }

# shellcheck source=/dev/null
. "$completion"

scratch=$(mktemp -d) tools=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools"' EXIT
# A registry with two guests, a working directory with a file, a program
# and a directory that holds another program, and two commands on the PATH.
reg=$scratch/registry/
mkdir -p "$reg"web/qdir "$reg"db/qdir "$reg".defaults/run.rev "$scratch/nested" "$scratch/path"
: >"$scratch/notes.txt"
printf '#!/bin/sh\n' >"$scratch/tool"
printf '#!/bin/sh\n' >"$scratch/nested/hop-start"
chmod +x "$scratch/tool" "$scratch/nested/hop-start"
for command in quarnprobe-start quarnprobe-stop; do
  printf '#!/bin/sh\n' >"$scratch/path/$command"
  chmod +x "$scratch/path/$command"
done
_quarnkit_registry=$reg
# The commands the completion finds on the PATH are those two and the tools
# it runs itself, whatever this machine has installed: the suite's own
# programs, installed from its package, would be offered too.
for tool in sed sort; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
completion_path=$scratch/path:$tools
cd "$scratch" || exit 1

# The completions bash would offer for the command line given as words; the
# last word is the one being completed. Sorted, on one line; a word offered
# twice shows twice.
completions() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  PATH=$completion_path _quarnkit 2>/dev/null
  [ "${#COMPREPLY[@]}" -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# ---- What is offered where ----------------------------------------------
# command line (shell words; "" is an empty word being completed) => offered
# @REG@ stands for the registry, @DIR@ for the working directory.
cases='
endwatch --t                          => --terminate --timeout
endwatch ""                           => db self web
endwatch w                            => web
endwatch --timeout ""                 =>
endwatch --timeout 5 --terminate s    => self
endwatch -- ""                        => db self web
endwatch ./regi                       => ./registry
endwatch web ""                       =>
nodegate --xid ""                     => db self web
nodegate -x w                         => web
nodegate --device no                  => notes.txt
nodegate --device = no                => notes.txt
nodegate --xid web --set --re         => --remap
anchorsock --s                        => --socket
anchorsock --socket no                => notes.txt
anchorsock --quit ""                  =>
unpackprobe -d no                     => notes.txt
unpackprobe --desc d -q no            => notes.txt
confinedo ""                          => append cat chmod link mkdir mv rm truncate
confinedo -- m                        => mkdir mv
confinedo cat ne                      => nested
confinedo chmod ""                    =>
confinedo chmod 644 no                => notes.txt
dirhop ne                             => nested
dirhop -- ne                          => nested
dirhop nested quarnprobe-             =>
dirhop nested h                       => hop-start
dirhop /nested h                      => hop-start
dirhop nested to                      =>
dirhop nested @DIR@/to                => @DIR@/tool
dirhop nested hop-start no            => notes.txt
boundrun ne                           => nested
boundrun nested quarnprobe-st         =>
boundrun nested ""                    => nested/ path/ registry/ tool
boundrun nested no                    =>
boundrun nested nested/h              => nested/hop-start
filedrop no                           => notes.txt
filedrop notes.txt ""                 =>
filedrop notes.txt 500 quarnprobe-sta =>
filedrop notes.txt 500 ./to           => ./tool
freshfs ""                            => -- /proc /sys
freshfs /proc ""                      => -- /proc /sys
freshfs /proc /sys -- quarnprobe-sto  => quarnprobe-stop
freshfs -- quarnprobe-sto             => quarnprobe-stop
freshfs --mtab no                     => notes.txt
stampguest @REG@w                     => @REG@web
stampguest @REG@                      => @REG@db @REG@web
stampguest @REG@web/                  => @REG@web/qdir
stampguest ne                         => nested
stampguest @REG@web quarnprobe-sta    =>
stampguest @REG@web pa                => path/
stampguest -                          =>
enterzone-legacy --sil                => --silent
enterzone-legacy --xid ""             =>
enterzone-legacy --secure quarnprobe-sta => quarnprobe-start
namebroker -c w                       =>
namebroker -c ""                      =>
namebroker -r ne                      => nested
namebroker -n -u ""                   =>
mboxguard -t 5 no                     => notes.txt
mboxguard notes.txt quarnprobe-sta    => quarnprobe-start
discsheet -d ne                       => nested
discsheet -v no                       => notes.txt
ctxsim --log no                       => notes.txt
ctxsim --bind ne                      => nested
ctxsim ent                            => enter
ctxsim enter ""                       =>
ctxsim enter 42 quarnprobe-sta        => quarnprobe-start
ctxsim enter 42 -- quarnprobe-sta     => quarnprobe-start
ctxsim --xid 42 --no-extension quarnprobe-sta => quarnprobe-start
/usr/sbin/endwatch w                  => web
'
while IFS= read -r line; do
  [ -n "$line" ] || continue
  line=${line//@REG@/$reg}
  line=${line//@DIR@/$scratch}
  words_text=${line%%=>*}
  expected=${line#*=>}
  expected=${expected# }
  eval "words=($words_text)"
  actual=$(completions "${words[@]}")
  [ "$actual" = "$expected" ] || fail "'$(sed "s/ *$//" <<<"$words_text")': offered '$actual', expected '$expected'"
done <<<"$cases"

# The registry's hidden entries are no guests, even with dotglob set.
shopt -s dotglob
actual=$(completions endwatch "")
[ "$actual" = "db self web" ] || fail "with dotglob, endwatch offers '$actual'"
shopt -u dotglob

# ---- In step with the programs ------------------------------------------
# The options named by a text: "--name" and "-x" (clusters like "-ns" are
# split into their letters).
options_in() {
  grep -oE '(^|[][ {|(])--?[A-Za-z][-A-Za-z]*' | sed 's/^[][ {|(]//' |
    while IFS= read -r option; do
      if [[ $option == --* || ${#option} -eq 2 ]]; then
        printf '%s\n' "$option"
      else
        for ((i = 1; i < ${#option}; i++)); do printf -- '-%s\n' "${option:i:1}"; done
      fi
    done | sort -u
}
# A program's page is in section 8 (administration) or 1 (user commands).
synopsis() {
  local page
  for page in "${pages[@]}"; do
    case $(basename "$page") in "$1".[18]) break ;; esac
  done
  mandoc -Tascii "$page" | sed 's/.\x08//g' | awk '/^SYNOPSIS/ {on = 1; next} /^[A-Z]/ {on = 0} on'
}

# Every program with a manual page but the private agent has a completion.
for page in "${pages[@]}"; do
  program=$(basename "${page%.[18]}")
  [ "$program" = unpackprobe-agent ] && continue
  complete -p "$program" >/dev/null 2>&1 || fail "no completion for $program"
done

for program in $(complete -p | sed -n 's/^complete -F _quarnkit //p'); do
  offered=$(completions "$program" - | tr ' ' '\n' | sort -u)
  # Everything the manual page's synopsis and the program's help name.
  case $program in
    discsheet) help_args=(-h) ;;
    mboxguard | stampguest) help_args=() ;;
    *) help_args=(--help) ;;
  esac
  documented=$( {
    synopsis "$program"
    [ "${#help_args[@]}" -eq 0 ] || "$bin/$program" "${help_args[@]}" 2>&1 </dev/null
  } | options_in)
  missing=$(comm -23 <(printf '%s\n' "$documented") <(printf '%s\n' "$offered") | paste -sd' ')
  [ -z "$missing" ] || fail "$program: documented options not offered: $missing"

  # And nothing offered that the program would refuse as unknown.
  _quarnkit_rules "$program"
  for option in $offered; do
    [ "$option" = -- ] && continue
    args=("$option")
    [ -n "$(_quarnkit_kind "$option")" ] && args+=(1)
    # A help request ends the run before anything is done.
    case $program in
      mboxguard) ;;
      discsheet) args+=(-h) ;;
      *) args+=(--help) ;;
    esac
    complaint=$(timeout 10 "$bin/$program" "${args[@]}" 2>&1 >/dev/null </dev/null)
    if [[ $complaint == *"unrecognized option"* || $complaint == *"invalid option"* ]]; then
      fail "$program does not know the offered option $option: $complaint"
    fi
  done
done

[ "$failed" -eq 0 ] && echo "bash completion: as expected"
exit "$failed"
