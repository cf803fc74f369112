#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Figure: unpackprobe beside `file -b` over 1,000 mixed files, and the
# loading of descriptions files of 10,000 and 100,000 lines.
# Called by bench/run.sh with the release build directory as $1, from the
# repository's root; prints the figure's JSON rows on standard output.
#
# The files: 125 each of gzip, bzip2 and xz streams, tar and zip archives,
# text, executables (the suite's own programs) and random data. The sample
# descriptions are used with every kind unchained, so both programs only
# look at the files and neither decodes anything.
set -euo pipefail
source "$(dirname "$0")/../figure_args.sh"
build=$1

# The comparison program and the tools that make the files.
tools/setup.sh packages file gzip bzip2 xz-utils tar zip >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/unpackprobe-figure.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/sources"

# Unchained: the last field of every description line becomes 0.
awk 'BEGIN { FS = OFS = "\t" } /^[^#]/ && NF == 5 { $5 = 0 } { print }' \
  doc/unpackprobe/descriptions >"$work/descriptions"

executables=()
for program in "$build"/bin/*; do
  [ -f "$program" ] && [ -x "$program" ] && executables+=("$program")
done
if [ "${#executables[@]}" -eq 0 ]; then
  echo "unpackprobe figure: no programs in $build/bin" >&2
  exit 1
fi

files="$work/files"
for n in $(seq 0 124); do
  text="$work/sources/text$n.txt"
  for line in $(seq 1 $((20 + n % 40))); do
    echo "line $line of text $n: the quick brown fox jumps over the lazy dog $((n * line))"
  done >"$text"
  gzip -c "$text" >"$files/gzip$n"
  bzip2 -c "$text" >"$files/bzip2$n"
  xz -c "$text" >"$files/xz$n"
  tar -cf "$files/tar$n" -C "$work/sources" "text$n.txt"
  # zip insists on a name ending in .zip.
  (cd "$work/sources" && zip -q -X "$files/zip$n.zip" "text$n.txt")
  mv "$files/zip$n.zip" "$files/zip$n"
  cp "$text" "$files/text$n"
  # The executables are copied once and linked under further names.
  executable=${executables[$((n % ${#executables[@]}))]}
  first="$files/elf$((n % ${#executables[@]}))"
  if [ -e "$first" ]; then ln "$first" "$files/elf$n"; else cp "$executable" "$first"; fi
  head -c $((512 + n * 37)) /dev/urandom >"$files/data$n"
done

"$build/bench-bin/unpackprobe_bench" "$work/descriptions" "$work/files"/*
