# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# One run at a time in a clone: tools/check.sh, tools/soak.sh, tools/fuzz.sh
# and tools/demo.sh share the clone's build directories, logs and package
# set-up, and two at once break each other's builds. Sourced from the top of
# the tree, not run.
#
# take_run_lock NAME: locks the tree's top directory (flock(1)) for as long
# as the script runs; when another run holds the lock, says so at once and
# waits for it to end. The lock is held on descriptor 9: a command that may
# leave a process running after the script, which would keep the clone
# locked, is started with `9<&-`. A run started by one that holds the lock
# (the demonstration under the fresh-host test) goes on under its lock.
take_run_lock() {
  local name=$1 top
  top=$(pwd -P)
  [ "${QUARNKIT_RUN_LOCK:-}" = "$top" ] && return 0
  exec 9<"$top"
  if ! flock -n 9; then
    echo "$name: another run (tools/check.sh, tools/soak.sh, tools/fuzz.sh or tools/demo.sh) is using this clone; waiting for it to end..." >&2
    flock 9
    echo "$name: the other run has ended; going on" >&2
  fi
  export QUARNKIT_RUN_LOCK=$top
}
