#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/check.sh: sets up and runs every test of quarnkit, in two builds:
#   1. the g++ build (warnings as errors) and all its tests;
#   2. a clang build with AddressSanitizer and UndefinedBehaviorSanitizer of
#      every program, test and fuzz target (warnings as errors): its tests,
#      then every fuzz target replaying its corpus and fuzzing for a short
#      time (QUARNKIT_FUZZ_SECONDS, default 5), failing on any finding.
# The manual pages are linted by mandoc as one of the tests. Longer fuzzing
# is tools/fuzz.sh.
#
# The two builds run side by side, and so do their tests, which spend much
# of their time waiting (on locks, time limits, other processes). Each
# stage's output is kept in build-logs/ and shown when the stage is over.
# The first stage that fails ends the run, and what runs beside it is ended
# too. The last lines are the verdict: the stage times, then the failed
# tests by name with the log that holds each, then one line that says
# whether everything passed.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -euo pipefail
if [ "$#" -gt 0 ]; then
  echo "usage: tools/check.sh (no arguments; QUARNKIT_FUZZ_SECONDS sets each fuzz target's time)" >&2
  exit 2
fi
fuzz_seconds=${QUARNKIT_FUZZ_SECONDS:-5}
if ! [[ $fuzz_seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "check: QUARNKIT_FUZZ_SECONDS must be a number of seconds, not '$fuzz_seconds'" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source tools/run-lock.sh
take_run_lock check
logs=build-logs
started=$SECONDS

# ---- The verdict ---------------------------------------------------------
# Files in $logs that the stages leave for it: times (a line per finished
# stage), started (a line per started stage), failed-stages, and
# fuzz-findings (a line per fuzz target that found a fault: name, log).
verdict_stage=
verdict() {
  local status=$1 name line
  printf '\n==== stage times (wall clock; stages side by side overlap)\n'
  [ -f "$logs/times" ] && cat "$logs/times"
  # A stage ended from outside has no time of its own.
  if [ -f "$logs/started" ]; then
    while IFS= read -r name; do
      awk -v name="$name" 'substr($0, 1, 48) == sprintf("%-48s", name) { found = 1 } END { exit !found }' \
        "$logs/times" 2>/dev/null || printf '%-48s ended unfinished\n' "$name"
    done <"$logs/started"
  fi
  printf '%-48s %4d s\n' "all, set-up included" $((SECONDS - started))

  if [ "$status" -eq 0 ]; then
    printf '\n==== PASSED: every stage, every test\n'
    return
  fi
  local failed_stage
  failed_stage=$(head -1 "$logs/failed-stages" 2>/dev/null || true)
  failed_tests
  if [ -s "$logs/fuzz-findings" ]; then
    printf '\n==== fuzz targets that found a fault, each with its log\n'
    while read -r name line; do printf '  %-46s %s\n' "$name" "$line"; done <"$logs/fuzz-findings"
  fi
  if [ -n "$failed_stage" ] && [[ $failed_stage == build* ]]; then
    printf '\n==== first errors of %s (%s)\n' "$failed_stage" "$(log_of "$failed_stage")"
    grep -m 10 -E 'error|Error' "$(log_of "$failed_stage")" | sed 's/^/  /' || true
  fi
  if [ -n "$failed_stage" ]; then
    printf '\n==== FAILED: stage "%s" (its log: %s)\n' "$failed_stage" "$(log_of "$failed_stage")"
  elif [ "$status" -eq 130 ]; then
    printf '\n==== STOPPED by a signal%s\n' "${verdict_stage:+ during stage \"$verdict_stage\"}"
  else
    printf '\n==== FAILED before the first stage: the machine check or the set-up above\n'
  fi
}

# The tests that failed in a build's last ctest run, each with the place in
# the stage's log where its output begins.
failed_tests() {
  local build stage list number name log at printed=no
  for build in build build-sanitize; do
    [ "$build" = build ] && stage=tests || stage="tests under the sanitizers"
    list=$build/Testing/Temporary/LastTestsFailed.log
    log=$(log_of "$stage")
    [ -f "$list" ] && [ -f "$log" ] || continue
    if [ "$printed" = no ]; then
      printf '\n==== failed tests, each with the log that holds its output\n'
      printed=yes
    fi
    # Lines of "NUMBER:NAME".
    while IFS=: read -r number name; do
      at=$(grep -n -F ": $name " "$log" | grep -F '***' | head -1 | cut -d: -f1)
      printf '  %-46s %s\n' "$name ($build)" "$log${at:+:$at}"
    done <"$list"
  done
}

log_of() {
  local name
  name=$(printf %s "$1" | tr -cs 'a-zA-Z0-9' '-')
  printf '%s/%s.log' "$logs" "${name%-}"
}

# ---- Stages ----------------------------------------------------------------
# run_stage NAME COMMAND...: runs the command with its output in the stage's
# log and notes its wall time; the status is the command's.
run_stage() {
  local name=$1 begin=$SECONDS status=0
  shift
  printf '%s\n' "$name" >>"$logs/started"
  "$@" >"$(log_of "$name")" 2>&1 </dev/null || status=$?
  printf '%-48s %4d s\n' "$name" $((SECONDS - begin)) >>"$logs/times"
  [ "$status" -eq 0 ] || printf '%s\n' "$name" >>"$logs/failed-stages"
  return "$status"
}

show_stage() {
  printf '\n==== %s\n' "$1"
  cat "$(log_of "$1")"
}

# Jobs run side by side, each in a process group of its own, so that one
# can be ended with everything it started: pid (= group) -> its stages.
declare -A jobs_running=()

# start_job STAGES FUNCTION: runs the function, which runs the stages named
# in STAGES (separated by "|") one after the other, as a job beside others.
start_job() {
  set -m
  "$2" 9<&- &
  set +m
  jobs_running[$!]=$1
}

# Shows what a job's stages wrote, those that started.
show_job() {
  local stage
  IFS='|' read -ra stages <<<"$1"
  for stage in "${stages[@]}"; do
    grep -qxF "$stage" "$logs/started" 2>/dev/null && show_stage "$stage"
  done
  return 0
}

# Waits for the running jobs. At the first that fails, the others are ended
# (their whole process groups) and the status is 1.
await_jobs() {
  local pid status
  while [ "${#jobs_running[@]}" -gt 0 ]; do
    status=0
    wait -n -p pid "${!jobs_running[@]}" || status=$?
    show_job "${jobs_running[$pid]}"
    unset "jobs_running[$pid]"
    if [ "$status" -ne 0 ]; then
      end_jobs
      return 1
    fi
  done
}

end_jobs() {
  local pid
  for pid in "${!jobs_running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${!jobs_running[@]}"; do wait "$pid" 2>/dev/null || true; done
  jobs_running=()
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  end_jobs
  verdict "$status"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# ---- Set-up ----------------------------------------------------------------
# What an earlier run left is no verdict on this one.
rm -rf "$logs"
mkdir -p "$logs"
rm -f build/Testing/Temporary/LastTestsFailed.log build-sanitize/Testing/Temporary/LastTestsFailed.log
tools/preflight.sh test
tools/setup.sh test
source tools/test-builds.sh

export FUZZ_FINDINGS=$PWD/$logs/fuzz-findings

fuzz_stage="fuzzing, ${fuzz_seconds} s a target, ${jobs} at a time"
normal_build() { run_stage "build (g++)" build_normal; }
sanitizer_build() { run_stage "build (clang, sanitizers, fuzz targets)" build_sanitize; }
normal_tests() { run_stage "tests" test_normal; }
sanitizer_tests_and_fuzzing() {
  run_stage "tests under the sanitizers" test_sanitize &&
    run_stage "$fuzz_stage" fuzz_all "$fuzz_seconds"
}

# ---- The run ---------------------------------------------------------------
# verdict_stage names what runs, for a verdict after a signal.
verdict_stage="the builds"
start_job "build (g++)" normal_build
start_job "build (clang, sanitizers, fuzz targets)" sanitizer_build
await_jobs

verdict_stage="the tests"
start_job "tests" normal_tests
start_job "tests under the sanitizers|$fuzz_stage" sanitizer_tests_and_fuzzing
await_jobs
