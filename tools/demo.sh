#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Sets up, builds and shows quarnkit at work: the life of two guests, from the
# start-up chain that records a guest's context to the program that waits
# for the guest to end, on the context simulator.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -euo pipefail

if [ -t 1 ]; then
  bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }
else
  bold() { printf '\n%s\n' "$*"; }
fi
say() { printf '%s\n' "$*"; }
# await WHAT COMMAND...: waits until the command succeeds, at most a minute,
# and fails saying what did not happen.
await() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: $what did not happen within a minute" >&2
  return 1
}
# Shows a command line, then runs it; a failing status is shown, not fatal.
show() {
  printf '$ %s\n' "$1"
  local status=0
  eval "$1" || status=$?
  [ "$status" -eq 0 ] || printf '(exit status %d)\n' "$status"
}

# ---- Inside the simulator -----------------------------------------------------
# Run by ctxsim below: every context system call of this script and of the
# programs it starts is answered by the simulator, and the private registry is
# bound over the configuration root.
guest_life() {
  cd "$1"
  export PATH="$PWD/bin:$PATH"
  local conf=$2 contexts=$3
  # Whatever is left if a step fails: the keeper and the second guest.
  trap '{ anchorsock --socket web.sock --quit stop; kill -9 $(jobs -p); } 2>/dev/null || true' EXIT

  bold "1. A guest starts. Its start-up chain enters context 42, runs stampguest, which records the context in the registry, and stampguest runs the next link, anchorsock, which keeps the context alive:"
  show "anchored=\$(ctxsim enter 42 -- stampguest ${conf}web bin/anchorsock --socket web.sock)"
  say "anchorsock printed the context it runs in: $anchored"
  say "The run file, reached through the guest's run link, now holds the context number:"
  show "cat ${conf}web/run"
  say "and the reverse link of context 42 names the guest's directory:"
  show "readlink ${conf}.defaults/run.rev/42"

  bold "2. endwatch waits for the guest by its name, for at most 30 seconds, and will write how the wait ended to descriptor 3:"
  printf '$ %s\n' "endwatch --timeout 30 --status-fd 3 web 3>web.status &"
  endwatch --timeout 30 --status-fd 3 web 3>web.status &
  local watcher=$!
  # The name is resolved once endwatch has asked for context 42's name.
  await "endwatch's question for the name of context 42" grep -q '"op":"get_ctx_name"' calls.log
  say "endwatch found web in context 42 (the run file names 42, and the context's name is web's directory) and is waiting in the kernel's wait call."

  bold "3. The administrator releases the keeper; the guest's last process leaves, so context 42 ends:"
  show "anchorsock --socket web.sock --quit stop"
  local status=0
  wait "$watcher" || status=$?
  say "endwatch returned with exit status $status, and wrote on descriptor 3:"
  show "cat web.status"

  bold "4. A second guest, db, starts two processes that never stop by themselves; one of them is a daemon that leaves the guest's process tree:"
  local guest_command="/bin/sh -c '(setsid sleep 600 </dev/null >/dev/null 2>&1 &); exec sleep 600'"
  printf '$ %s\n' "ctxsim enter 43 -- stampguest ${conf}db $guest_command &"
  # In a subshell that notes how the guest's first process ended, and whose
  # complaint about the killed process is not wanted.
  ( set +e; eval "ctxsim enter 43 -- stampguest ${conf}db $guest_command"; echo $? >db.end ) 2>/dev/null &
  local guest=$!
  await "db's run file" test -s state/db
  show "cat ${conf}db/run"
  if [ -n "$contexts" ]; then
    for _ in $(seq 100); do [ "$(wc -l <"$contexts/43/cgroup.procs")" -ge 2 ] && break; sleep 0.1; done
    say "Context 43 is a cgroup directory; the kernel itself knows its processes, the daemon among them:"
    show "ps -o pid,ppid,args -p \"\$(paste -sd, $contexts/43/cgroup.procs)\""
  fi

  bold "5. endwatch with a limit of 2 seconds gives up: TIMEOUT, exit status 2, and the guest keeps running:"
  show "endwatch --timeout 2 --status-fd 1 db"

  bold "6. With --terminate, the limit ends the guest: endwatch sends SIGKILL into the context, then reports KILLED (exit status 1):"
  # The daemon: the process of context 43 whose parent is process 1.
  local daemon= member
  if [ -n "$contexts" ]; then
    while read -r member; do
      if [ "$(ps -o ppid= -p "$member" | tr -d ' ')" = 1 ]; then daemon=$member; break; fi
    done <"$contexts/43/cgroup.procs"
  fi
  show "endwatch --timeout 2 --terminate --status-fd 1 db"
  say "The simulator's log shows the two kill commands, first to the context's first process (selector 1), then to all of them (selector 0):"
  show "grep signal_ctx calls.log | sed 's/\"pid\":[0-9]*,//'"
  wait "$guest"
  say "The guest's first process ended with status $(cat db.end) (128 + 9: killed by SIGKILL), and context 43 has ended."
  if [ -n "$daemon" ]; then
    for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$daemon" 2>/dev/null; then
      say "The daemon $daemon is still running."
    else
      say "The daemon ($daemon), which had left the guest's tree, was killed with it: the kernel's cgroup.kill reaches every process of the context."
    fi
  fi
}

if [ "${1:-}" = "--guest-life" ]; then
  guest_life "$2" "$3" "${4:-}"
  exit 0
fi

# ---- Set-up ------------------------------------------------------------------
# tools/demo.sh [--bin DIR]: with --bin, the programs already built in DIR
# (a build tree's bin/) are used, and nothing is installed or built.
cd "$(dirname "$0")/.."
programs=(ctxsim stampguest anchorsock endwatch)
bin=
usage() {
  echo "usage: tools/demo.sh [--bin DIR]" >&2
  exit 2
}
case "$#:${1:-}" in
  2:--bin)
    bin=$(cd "$2" 2>/dev/null && pwd) || { echo "demo: no directory $2" >&2; exit 2; }
    for program in "${programs[@]}"; do
      [ -x "$bin/$program" ] || { echo "demo: $bin holds no program $program" >&2; exit 2; }
    done
    ;;
  0:) ;;
  *) usage ;;
esac
source tools/run-lock.sh
take_run_lock demo
tools/preflight.sh demo
if [ -z "$bin" ]; then
  tools/setup.sh demo
  bold "Building the programs the demonstration uses (${programs[*]}) into build-demo/bin/; a minute or two the first time..."
  # A build tree of its own, without the tests, whose libraries the
  # demonstration does not install.
  cmake -S . -B build-demo -DQUARNKIT_TESTS=OFF >/dev/null
  cmake --build build-demo -j"$(nproc)" --target "${programs[@]}"
  bin=$PWD/build-demo/bin
fi
# The registry root the programs were built with, from the build's settings.
conf=$(sed -n 's/^inline constexpr std::string_view kConfDir = "\(.*\)";$/\1/p' \
  "$bin/../generated/quarnkit/build_settings.h")

# The context kernel extension answers system call 236; here endwatch asks
# for its own context, which only the extension can answer.
probe=$("$bin/endwatch" --timeout 1 self 2>&1 || true)
if [[ $probe == *"Function not implemented"* ]]; then
  say "This kernel has no context extension: the demonstration runs on the simulator, ctxsim."
else
  say "This kernel answers the context system call, but the demonstration runs on the simulator anyway, so it touches no real context."
fi

# Real contexts where the kernel has cgroup v2: each context a cgroup
# directory below a root of this run's own at the top of the hierarchy. The
# contexts of ctxsim's default root are every ctxsim's: a second
# demonstration, or a test run's, would share its contexts 42 and 43 with
# this one, and kill this one's guest with its own. Elsewhere the contexts
# live in the simulator's memory.
backend=(--backend memory)
contexts=
cgroup2=$(awk '{ for (i = 1; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
  /proc/self/mountinfo | head -1)
if [ -n "$cgroup2" ] && [ "$(id -u)" -eq 0 ]; then
  # A name no other run has, in another pid namespace neither.
  contexts=$(mktemp -d "$cgroup2/quarnkit-demo.XXXXXX")
  backend=(--backend cgroup --cgroup-root "$contexts")
  say "This machine has cgroup v2 (at $cgroup2): ctxsim makes each context a cgroup, $contexts/<xid>, a real kernel object."
else
  say "This machine has no cgroup v2 hierarchy that root can use: the contexts live in the simulator's memory."
fi

# ctxsim makes the directory it binds over when there is none, and removes
# it again when it ends.
scratch=$(mktemp -d)
# remove_contexts [kill]: removes this run's cgroup root once the simulator
# has removed the contexts that ended, within ten seconds; with "kill",
# first kills what still runs in them and removes them too, so a
# demonstration that failed half-way leaves no guest behind either.
remove_contexts() {
  [ -n "$contexts" ] && [ -d "$contexts" ] || return 0
  local context
  if [ "${1:-}" = kill ]; then
    for context in "$contexts"/*/; do
      [ -e "${context}cgroup.kill" ] && echo 1 >"${context}cgroup.kill"
    done
  fi
  for _ in $(seq 100); do
    [ "${1:-}" = kill ] && rmdir "$contexts"/*/ 2>/dev/null
    if rmdir "$contexts" 2>/dev/null; then
      # The lock file ctxsim keeps for the root (at the hierarchy's top).
      rm -f "/run/quarnkit/roots/%2F${contexts##*/}"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
trap 'remove_contexts kill || true; rm -rf "$scratch"' EXIT

# The private registry, bound over the configuration root inside the
# simulator: two guests with a root directory (qdir) and a run link each,
# and the directory for the reverse links. The run files do not exist yet.
mkdir -p "$scratch"/registry/{web,db}/qdir "$scratch/registry/.defaults/run.rev" "$scratch/state"
ln -s "$scratch/state/web" "$scratch/registry/web/run"
ln -s "$scratch/state/db" "$scratch/registry/db/run"
mkdir "$scratch/bin"
for program in "${programs[@]}"; do ln -s "$bin/$program" "$scratch/bin/$program"; done

bold "The registry: guests web and db, each with a root directory (qdir) and a run link to its run file; no run file exists yet."
(cd "$scratch/registry" && find . -mindepth 1 \( -type l -printf '%p -> %l\n' -o -printf '%p/\n' \) |
  sort | sed "s|^\./|  ${conf}|")

"$bin/ctxsim" "${backend[@]}" --log "$scratch/calls.log" --bind "$scratch/registry:$conf" \
  --context "42,name=${conf}web" --context "43,name=${conf}db" \
  -- "$PWD/tools/demo.sh" --guest-life "$scratch" "$conf" "$contexts" 9<&-

bold "Done: web ended by itself (FINISHED 0), db outlived its limit (TIMEOUT), then was killed (KILLED)."
if [ -n "$contexts" ]; then
  if remove_contexts; then say "Nothing is left of the contexts: $contexts is gone."; else say "$contexts is still there."; fi
fi
