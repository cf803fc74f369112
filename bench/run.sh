#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs quarnkit's benchmarks beside the programs users would otherwise pick and
# prints one table: for each figure, quarnkit's median, the peer's median from
# the same run, their ratio and the target. The rows are also written as a
# JSON array to build-bench/bench-results.json.
#
#   bench/run.sh [figure...]     e.g. bench/run.sh chain mboxguard
#
# Without arguments every bench/<name>/figure.sh runs, in name order. The
# names are checked before anything is installed or built. Each is
# started with the build directory as its argument and the repository root as
# its working directory, and prints one JSON object per table row on its
# standard output (see the figure scripts). These are benchmarks, not tests:
# a missed target is shown in the table, it does not fail the run.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build-bench"

# The arguments first: a run that cannot go on installs and builds nothing.
available=$(for script in bench/*/figure.sh; do [ -x "$script" ] && basename "$(dirname "$script")"; done | paste -sd' ')
usage() { echo "usage: bench/run.sh [FIGURE...], each FIGURE one of: $available"; }
figures=()
for name in "$@"; do
  case $name in
    -h | --help)
      usage
      exit 0
      ;;
  esac
  if [[ $name == */* || $name == -* ]] || [ ! -x "bench/$name/figure.sh" ]; then
    echo "bench: no figure bench/$name/figure.sh" >&2
    usage >&2
    exit 2
  fi
  figures+=("bench/$name/figure.sh")
done
if [ "${#figures[@]}" -eq 0 ]; then
  for name in $available; do figures+=("bench/$name/figure.sh"); done
fi

# The programs the figures compare against, the tools that make their
# files, and what the harness itself uses.
comparison_packages=(
  coreutils      # env
  runit          # chpst
  util-linux     # flock
  liblockfile-bin  # dotlockfile
  file
  gzip bzip2 xz-utils tar zip  # the unpackprobe figure's files
  jq
)

echo "bench: needs the packages of 'tools/setup.sh test' and ${comparison_packages[*]}; those missing are installed first" >&2
"$root/tools/setup.sh" test >&2
"$root/tools/setup.sh" packages "${comparison_packages[@]}" >&2

echo "bench: building the release configuration in build-bench/" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARNKIT_BENCH=ON -DQUARNKIT_TESTS=OFF >&2
cmake --build "$build" -j"$(nproc)" >&2

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=()
for script in "${figures[@]}"; do
  echo "bench: running $script" >&2
  output=$(mktemp)
  if ! "$script" "$build" >"$output"; then
    failed+=("$script")
  fi
  # Only well-formed JSON objects become rows; anything else is shown as noise.
  while IFS= read -r line; do
    if [ -n "$line" ] && jq -e 'type == "object"' <<<"$line" >/dev/null 2>&1; then
      printf '%s\n' "$line" >>"$rows"
    elif [ -n "$line" ]; then
      printf 'bench: %s printed a line that is not a JSON object: %s\n' "$script" "$line" >&2
    fi
  done <"$output"
  rm -f "$output"
done

jq -s '.' "$rows" >"$build/bench-results.json"

# The table, as Markdown so it can go into bench/README.md as it stands.
jq -r '
  def num: if . == null then "-"
           elif type == "number" then (. * 100 | round / 100 | tostring)
           else tostring end;
  def value($v; $unit): if $v == null then "-" elif $unit == null then ($v | num) else ($v | num) + " " + $unit end;
  .[] |
  [ .figure,
    value(.quarnkit; .unit),
    (.peer // "-"),
    value(.peer_value; .unit),
    (.ratio | num),
    (.target // "-"),
    (if .met == true then "yes" elif .met == false then "**no**" else "-" end)
  ] | @tsv' "$build/bench-results.json" |
awk -F '\t' '
  BEGIN { header = "Figure\tquarnkit\tpeer\tpeer value\tratio\ttarget\tmet" }
  { lines[NR] = $0 }
  END {
    lines[0] = header
    for (i = 0; i <= NR; ++i) {
      n = split(lines[i], cells, "\t")
      for (c = 1; c <= n; ++c) if (length(cells[c]) > width[c]) width[c] = length(cells[c])
    }
    for (i = 0; i <= NR; ++i) {
      n = split(lines[i], cells, "\t")
      row = "|"
      for (c = 1; c <= 7; ++c) row = row sprintf(" %-" width[c] "s |", cells[c])
      print row
      if (i == 0) {
        row = "|"
        for (c = 1; c <= 7; ++c) { dashes = ""; for (k = 0; k < width[c] + 2; ++k) dashes = dashes "-"; row = row dashes "|" }
        print row
      }
    }
  }'

echo "bench: rows written to build-bench/bench-results.json" >&2
if [ "${#failed[@]}" -gt 0 ]; then
  echo "bench: these figure scripts failed: ${failed[*]}" >&2
  exit 1
fi
