#!/usr/bin/env bash
# `cmake --install` into a DESTDIR leaves exactly the documented files, its
# manifest names every one of them, and the uninstall script removes them
# all again.
# Usage: install_test.sh BUILD_DIR LIST CONFDIR STATEDIR PKGLIBDIR
set -euo pipefail
build=$1 list=$2
CONFDIR=$3 STATEDIR=$4 PKGLIBDIR=$5
. "$(dirname "$0")/layout.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failed=0

# A whole installation, as a user runs it. cmake records it in the build's
# install_manifest.txt, which names real files for the uninstall target:
# that one is put back as it was.
manifest=$build/install_manifest.txt
if [ -e "$manifest" ]; then
  cp -p "$manifest" "$scratch/saved-manifest"
  trap 'mv -f "$scratch/saved-manifest" "$manifest"; rm -rf "$scratch"' EXIT
else
  trap 'rm -f "$manifest"; rm -rf "$scratch"' EXIT
fi
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"
cp "$manifest" "$scratch/manifest"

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

# Uninstall: no file or link may remain; the directories stay.
DESTDIR=$root cmake -DQUARNKIT_MANIFEST="$scratch/manifest" -P "$build/uninstall.cmake" \
  >"$scratch/uninstall.log"
left=$(cd "$root" && find . ! -type d)
if [ -n "$left" ]; then
  echo "FAIL: uninstall left:"
  printf '%s\n' "$left"
  failed=1
fi
if [ ! -d "$root$CONFDIR.defaults/run.rev" ]; then
  echo "FAIL: uninstall removed the registry"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "install and uninstall: as documented"
exit "$failed"
