#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# `cmake --install` into a DESTDIR leaves exactly the documented files, its
# manifest names every one of them, and the uninstall script removes them
# all again, with the directories the installation made but the registry's.
# Usage: install_test.sh BUILD_DIR LIST CONFDIR STATEDIR PKGLIBDIR
set -euo pipefail
build=$1 list=$2
CONFDIR=$3 STATEDIR=$4 PKGLIBDIR=$5
. "$(dirname "$0")/installed_tree_checks.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failed=0

# A whole installation, as a user runs it. cmake records it in the build's
# install_manifest.txt and install_directories.txt, which name real files
# and directories for the uninstall target: they are put back as they were.
manifest=$build/install_manifest.txt
directories=$build/install_directories.txt
restore=
for record in "$manifest" "$directories"; do
  if [ -e "$record" ]; then
    cp -p "$record" "$scratch/saved-${record##*/}"
    restore+="mv -f '$scratch/saved-${record##*/}' '$record'; "
  else
    restore+="rm -f '$record'; "
  fi
done
trap "$restore"'rm -rf "$scratch"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"
cp "$manifest" "$scratch/manifest"
cp "$directories" "$scratch/directories"

check_tree_against_list "$root" "$list" || failed=1

# The manifest must name every installed file, or uninstall would leave it.
manifest_entries=$(sort "$scratch/manifest")
listed_entries=$(documented_entries "$list" | grep -v '/$' | sed 's/ -> .*//' | sort)
if [ "$manifest_entries" != "$listed_entries" ]; then
  echo "FAIL: install_manifest differs from the list (- documented, + in the manifest):"
  diff <(printf '%s\n' "$listed_entries") <(printf '%s\n' "$manifest_entries") | grep '^[<>]' |
    sed -e 's/^</-/' -e 's/^>/+/'
  failed=1
fi

# The build's bin/ holds what a user gets and nothing else: the programs the
# installation holds, by name; test helpers and benchmarks live elsewhere.
installed_programs=$(cd "$root" && find usr/bin usr/sbin ".$PKGLIBDIR" -maxdepth 1 -type f -printf '%f\n' | sort)
built_programs=$(find "$build/bin" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ "$installed_programs" != "$built_programs" ]; then
  echo "FAIL: $build/bin differs from the installed programs (- installed, + in bin/):"
  diff <(printf '%s\n' "$installed_programs") <(printf '%s\n' "$built_programs") | grep '^[<>]' |
    sed -e 's/^</-/' -e 's/^>/+/'
  failed=1
fi

# Uninstall: no file or link may remain, and of the directories, all made by
# the installation here, only the registry's stay (with their parents).
DESTDIR=$root cmake -DQUARNKIT_MANIFEST="$scratch/manifest" -DQUARNKIT_DIRECTORIES="$scratch/directories" \
  -P "$build/uninstall.cmake" >"$scratch/uninstall.log"
left=$(cd "$root" && find . ! -type d)
if [ -n "$left" ]; then
  echo "FAIL: uninstall left:"
  printf '%s\n' "$left"
  failed=1
fi
registry=$(for dir in "$CONFDIR" "$CONFDIR.defaults/run.rev/" "$STATEDIR"; do
  dir=${dir%/}
  while [ -n "$dir" ]; do
    printf '%s\n' "$dir"
    dir=${dir%/*}
  done
done | sort -u)
left=$(cd "$root" && find . -mindepth 1 -type d -printf '/%P\n' | sort)
if [ "$left" != "$registry" ]; then
  echo "FAIL: after uninstall, the directories are not the registry's alone (- expected, + left):"
  diff <(printf '%s\n' "$registry") <(printf '%s\n' "$left") | grep '^[<>]' | sed -e 's/^</-/' -e 's/^>/+/'
  failed=1
fi

[ "$failed" -eq 0 ] && echo "install and uninstall: as documented"
exit "$failed"
