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
# Both builds are configured here, with the tests on, and every test program
# is built from this tree; a tests stage fails unless ctest ran every test
# the build defines. One run at a time in a clone (tools/run-lock.sh).
#
# The two builds run side by side, and so do their tests, which spend much
# of their time waiting (on locks, time limits, other processes). Each
# stage's output is kept in build-logs/; while stages run, a line for each
# says how far it is, and when one ends, a line says how it ended (a failed
# stage shows its log's last lines too). The first stage that fails ends the
# run, and what runs beside it is ended too. The tests' temporary files go
# to a directory of the run's own, removed at its end, also when it is
# interrupted. The last lines are the verdict: the stage times, the number
# of tests each build defines and ran, then the failed tests by name with
# the log that holds each, then one line that says whether everything
# passed.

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
# stage), started (a line per started stage), failed-stages, test-counts
# (a line per tests stage: how many tests the build defines and how many
# ran) and fuzz-findings (a line per fuzz target that found a fault: name,
# log).
verdict_stage=
verdict() {
  local status=$1 name line
  printf '\n==== stage times (wall clock; stages side by side overlap)\n'
  [ -f "$logs/times" ] && cat "$logs/times"
  # A stage ended from outside has no time of its own.
  if [ -f "$logs/started" ]; then
    while IFS= read -r name; do
      stage_finished "$name" || printf '%-48s ended unfinished\n' "$name"
    done <"$logs/started"
  fi
  printf '%-48s %4d s\n' "all, set-up included" $((SECONDS - started))
  if [ -s "$logs/test-counts" ]; then
    printf '\n==== tests defined by each build, and run\n'
    sed 's/^/  /' "$logs/test-counts"
  fi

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
  elif [ -n "$verdict_stage" ]; then
    printf '\n==== FAILED after the stages: %s\n' "$verdict_stage"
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

# Whether the stage has finished (it has a time of its own).
stage_finished() {
  awk -v name="$1" 'substr($0, 1, 48) == sprintf("%-48s", name) { found = 1 } END { exit !found }' \
    "$logs/times" 2>/dev/null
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
  printf '%s %s\n' "$EPOCHSECONDS" "$name" >>"$logs/began"
  printf '%s\n' "$name" >>"$logs/started"
  "$@" >"$(log_of "$name")" 2>&1 </dev/null || status=$?
  # Failed before finished: a stage with a time is one whose end is known.
  [ "$status" -eq 0 ] || printf '%s\n' "$name" >>"$logs/failed-stages"
  printf '%-48s %4d s\n' "$name" $((SECONDS - begin)) >>"$logs/times"
  return "$status"
}

# How far a stage is, from its log, in a few words.
progress_of() {
  local name=$1 log percent steps total finished failed
  log=$(log_of "$name")
  [ -f "$log" ] || return 0
  case $name in
    build*)
      # make's lines "[ 45%] Building CXX object ..." and "[ 46%] Linking ...".
      percent=$(grep -oE '^\[ *[0-9]+%\]' "$log" | tr -dc '0-9\n' | sort -n | tail -1)
      steps=$(grep -cE '^\[ *[0-9]+%\] (Building|Linking)' "$log" || true)
      printf '%d %%, %d compiled or linked' "${percent:-0}" "$steps"
      ;;
    tests*)
      # ctest's lines "12/285 Test #40: NAME ....   Passed".
      finished=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$log" || true)
      total=$(grep -oE '^ *[0-9]+/[0-9]+ Test +#' "$log" | tail -1 | sed -E 's|^ *[0-9]+/([0-9]+).*|\1|')
      failed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -F '***' | grep -cvF '***Skipped' || true)
      if [ -z "$total" ]; then
        printf 'starting'
      else
        printf '%d/%d tests done, %d failed' "$finished" "$total" "$failed"
      fi
      ;;
    fuzzing*)
      finished=$(grep -cE '^[^ ]+: ([0-9]+ inputs replayed|FINDING)' "$log" || true)
      total=$(find build-sanitize/fuzz-bin -maxdepth 1 -type f -perm -u+x 2>/dev/null | wc -l)
      printf '%d of %d fuzz targets done' "$finished" "$total"
      ;;
  esac
}

# report_progress: until it is ended, a line for each stage that runs, with
# its time so far and its progress, and the line that says how a stage
# ended once it has. On a terminal the progress lines are redrawn in place
# every second and erased when it is ended; otherwise they are written out,
# at most every 30 seconds and only when a stage got further.
report_progress() {
  local tty=no columns=80 drawn=0 printed=0 previous='' now text lines name begin line sleeper=''
  if [ -t 1 ]; then
    tty=yes
    columns=$(tput cols 2>/dev/null || echo 80)
  fi
  erase() {
    if [ "$tty" = yes ] && [ "$drawn" -gt 0 ]; then printf '\033[%dA\033[J' "$drawn"; fi
    drawn=0
  }
  trap 'erase; [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' TERM
  while :; do
    now=$EPOCHSECONDS
    lines=()
    text=
    while read -r begin name; do
      if stage_finished "$name"; then
        grep -qxF "$name" "$logs/announced" && continue
        erase
        announce_stage "$name"
        continue
      fi
      line=$(progress_of "$name")
      text+="$name: $line"$'\n'
      lines+=("$(printf '  %d:%02d  %-40s %s' $(((now - begin) / 60)) $(((now - begin) % 60)) "$name" "$line")")
    done <"$logs/began"
    if [ "$tty" = yes ]; then
      erase
      for line in "${lines[@]}"; do printf '%s\n' "${line:0:$((columns - 1))}"; done
      drawn=${#lines[@]}
      sleep 1 &
    else
      if [ "$text" != "$previous" ] && [ $((now - printed)) -ge 30 ]; then
        printf '%s\n' "${lines[@]}"
        previous=$text printed=$now
      fi
      sleep 5 &
    fi
    # Waited for with the shell's wait, which a TERM interrupts at once.
    sleeper=$!
    wait "$sleeper" || true
    sleeper=
  done
}

progress_reporter=
start_progress() {
  report_progress 9<&- &
  progress_reporter=$!
}
stop_progress() {
  [ -n "$progress_reporter" ] || return 0
  kill -TERM "$progress_reporter" 2>/dev/null || true
  wait "$progress_reporter" 2>/dev/null || true
  progress_reporter=
}

# Says how a stage ended, once: a line, and the last lines of its log if it
# failed.
announce_stage() {
  local stage=$1 log
  log=$(log_of "$stage")
  printf '%s\n' "$stage" >>"$logs/announced"
  if grep -qxF "$stage" "$logs/failed-stages" 2>/dev/null; then
    printf '\n==== %s: FAILED; the last lines of its log, %s:\n' "$stage" "$log"
    tail -n 30 "$log" | sed 's/^/  /'
  elif stage_finished "$stage"; then
    printf '%s: done, %s (log: %s)\n' "$stage" "$(summary_of "$stage")" "$log"
  else
    printf '%s: ended unfinished (log: %s)\n' "$stage" "$log"
  fi
}

# Says how a job's stages ended, those that started and are not told yet.
show_job() {
  local stage
  IFS='|' read -ra stages <<<"$1"
  for stage in "${stages[@]}"; do
    grep -qxF "$stage" "$logs/started" 2>/dev/null || continue
    grep -qxF "$stage" "$logs/announced" || announce_stage "$stage"
  done
  return 0
}

# What a stage that passed did, in a few words.
summary_of() {
  local log
  log=$(log_of "$1")
  case $1 in
    build*) printf '%d files compiled or linked' "$(grep -cE '^\[ *[0-9]+%\] (Building|Linking)' "$log" || true)" ;;
    tests*) tail -n 1 "$log" ;;
    fuzzing*) printf '%d fuzz targets' "$(grep -cE '^[^ ]+: [0-9]+ inputs replayed' "$log" || true)" ;;
  esac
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

# Waits for the running jobs, with their progress shown meanwhile. At the
# first that fails, the others are ended (their whole process groups) and
# the status is 1.
await_jobs() {
  local pid status
  while [ "${#jobs_running[@]}" -gt 0 ]; do
    status=0
    start_progress
    wait -n -p pid "${!jobs_running[@]}" || status=$?
    stop_progress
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

# The run's temporary directory: the tests make their scratch files below
# TMPDIR, and what a test killed by the end of the run leaves there goes
# with it. Not below a mount point: --one-file-system leaves a file system
# mounted there (by a test interrupted before its unmount) alone.
run_tmp=
remove_run_tmp() {
  [ -n "$run_tmp" ] && [ -d "$run_tmp" ] || return 0
  rm -rf --one-file-system "$run_tmp" 2>/dev/null ||
    echo "check: could not remove all of $run_tmp (a file system is mounted below it?)" >&2
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_progress
  end_jobs
  remove_run_tmp
  verdict "$status"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# ---- Set-up ----------------------------------------------------------------
# What an earlier run left is no verdict on this one.
rm -rf "$logs"
mkdir -p "$logs"
: >"$logs/began"
: >"$logs/announced"
rm -f build/Testing/Temporary/LastTestsFailed.log build-sanitize/Testing/Temporary/LastTestsFailed.log
tools/preflight.sh test
tools/setup.sh test
source tools/test-builds.sh

# Readable to all, for the test that runs a program as another user below it.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarnkit-check.XXXXXX")
chmod 755 "$run_tmp"
export TMPDIR=$run_tmp
export FUZZ_FINDINGS=$PWD/$logs/fuzz-findings TEST_COUNTS=$PWD/$logs/test-counts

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
printf '\n==== the two builds, side by side (their logs in %s/)\n' "$logs"
verdict_stage="the builds"
start_job "build (g++)" normal_build
start_job "build (clang, sanitizers, fuzz targets)" sanitizer_build
await_jobs

printf '\n==== the tests of both builds, side by side, then the fuzzing\n'
verdict_stage="the tests"
start_job "tests" normal_tests
start_job "tests under the sanitizers|$fuzz_stage" sanitizer_tests_and_fuzzing
await_jobs

# Both tests stages said how many tests they ran; anything else is no pass.
verdict_stage="a tests stage left no count of the tests it ran ($logs/test-counts)"
if [ "$(grep -c ' tests defined, ' "$logs/test-counts" 2>/dev/null || true)" != 2 ]; then exit 1; fi
verdict_stage=
