#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The Debian packages: built by cpack from this build, quarnkit and
# quarnkit-ctxsim carry the right metadata and dependencies, hold exactly
# their documented files, pass lintian, and every program they install runs
# from a scratch root.
# Usage: package_test.sh BUILD_DIR LIST CONFDIR STATEDIR PKGLIBDIR VERSION
set -euo pipefail
build=$1 list=$2
CONFDIR=$3 STATEDIR=$4 PKGLIBDIR=$5 version=$6
here=$(dirname "$0")
. "$here/installed_tree_checks.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  exit 1
fi
package_version=${version//-/\~}
packages=(quarnkit quarnkit-ctxsim)
debs=("$scratch"/out/*.deb)
[ "${#debs[@]}" -eq "${#packages[@]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local actual
  actual=$(field "$1")
  [ "$actual" = "$2" ] || fail "$package: $1 is '$actual', expected '$2'"
}

# Both packages unpacked into one root, where the programs are run below.
root=$scratch/root
for package in "${packages[@]}"; do
  deb=$scratch/out/${package}_${package_version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { fail "no package $package"; continue; }

  # ---- Metadata ---------------------------------------------------------
  expect_field Package "$package"
  expect_field Version "$package_version"
  expect_field Architecture "$(dpkg --print-architecture)"
  expect_field Section admin
  expect_field Priority optional
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "$package: Maintainer '$(field Maintainer)' is no 'name <address>'"
  # bash-completion for the completion; bsdtar, which the sample
  # descriptions call for zip and 7z, for the main package.
  if [ "$package" = quarnkit ]; then
    expect_field Suggests "bash-completion, libarchive-tools"
  else
    expect_field Suggests bash-completion
  fi
  description=$(field Description)
  [[ $(head -1 <<<"$description") == *context* ]] || fail "$package: Description has no summary line"
  [ "$(wc -l <<<"$description")" -gt 3 ] || fail "$package: Description has no long text"

  dpkg-deb -x "$deb" "$scratch/$package"
  dpkg-deb -x "$deb" "$root"

  # Dependencies are computed from the binaries: a program linked against
  # a shared library makes the package depend on the library's package,
  # and a static build depends on nothing. The simulator needs the suite
  # of its own version.
  needed=$(find "$scratch/$package" -type f -perm -u+x -exec readelf -d {} + 2>/dev/null |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  depends=$(field Depends | sed 's/, /\n/g' | sort)
  expected_depends=
  [ "$package" = quarnkit-ctxsim ] && expected_depends="quarnkit (= $package_version)"
  if [ -z "$needed" ]; then
    [ "$depends" = "$expected_depends" ] || fail "$package: static programs, yet Depends: $depends"
  else
    [[ $depends == *libc6* ]] || fail "$package: programs need $(echo $needed), yet Depends: '$depends'"
    [ -z "$expected_depends" ] || grep -qxF "$expected_depends" <<<"$depends" ||
      fail "$package: Depends lacks $expected_depends: $depends"
  fi

  # ---- Contents ---------------------------------------------------------
  check_tree_against_list "$scratch/$package" "$list" "$package" || failed=1
done

# ---- Debian's rules -----------------------------------------------------
# No error or warning that the packages do not override.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (tools/setup.sh installs it)"
elif ! lintian --fail-on none "${debs[@]}" >"$scratch/lintian.log" 2>"$scratch/lintian.err"; then
  cat "$scratch/lintian.err"
  fail "lintian could not check the packages"
elif grep -E '^[EW]: ' "$scratch/lintian.log"; then
  fail "lintian reports the errors and warnings above"
fi

# mboxguard makes dot-locks in a mail spool that only group mail may write,
# as Debian's other mail lockers do: set-group-id mail, owned by root.
deb=$scratch/out/quarnkit_${package_version}_$(dpkg --print-architecture).deb
mboxguard_entry=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/mboxguard" { print $1, $2 }')
[ "$mboxguard_entry" = "-rwxr-sr-x root/mail" ] || fail "mboxguard in the package: '$mboxguard_entry'"

# ---- Every program runs from the scratch root ---------------------------
# program, arguments, expected exit status, text its output must hold.
# Programs without --help show their usage line when called without
# arguments.
programs_table="\
/usr/sbin/anchorsock         --help  0    Usage:
/usr/sbin/boundrun           --help  0    Usage:
/usr/sbin/confinedo          --help  0    Usage: confinedo
/usr/sbin/dirhop             --help  0    Usage:
/usr/sbin/endwatch           --help  0    Usage:  endwatch
/usr/sbin/enterzone-legacy   --help  0    Usage:
/usr/sbin/filedrop           --help  0    Usage:
/usr/sbin/freshfs            --help  0    Usage:
/usr/sbin/namebroker         --help  0    Usage:
/usr/sbin/nodegate           --help  0    Usage:
/usr/sbin/stampguest         -       255  Usage:  stampguest
/usr/sbin/unpackprobe        --help  0    Usage:
${PKGLIBDIR}unpackprobe-agent --help  0    Usage:
/usr/bin/ctxsim              --help  0    Usage: ctxsim
/usr/bin/discsheet           -h      0    Usage: discsheet
/usr/bin/mboxguard           -       1    Usage:"
ran=()
while read -r program arguments status text; do
  ran+=("$program")
  args=()
  [ "$arguments" = - ] || args=("$arguments")
  actual=0
  output=$(cd "$scratch" && "$root$program" "${args[@]}" 2>&1 </dev/null) || actual=$?
  [ "$actual" -eq "$status" ] || fail "$program ${args[*]}: exit status $actual, expected $status"
  [[ $output == *"$text"* ]] || fail "$program ${args[*]}: no '$text' in: $output"
  if [ "$arguments" = --help ] && [ "$program" != /usr/bin/ctxsim ]; then
    # The suite's own programs end their help with the bug address and
    # show the suite's version.
    [[ $output == *"Please report bugs to "* ]] || fail "$program --help: no bug address"
    banner=$("$root$program" --version 2>&1) || true
    [[ $banner == *"This program is part of quarnkit $version" ]] ||
      fail "$program --version: $banner"
  fi
done <<<"$programs_table"
# Every program of the package is in the table.
while IFS= read -r program; do
  # From a string: grep -q would end a writing printf by SIGPIPE.
  grep -qxF "$program" <<<"$(printf '%s\n' "${ran[@]}")" || fail "$program is not run by this test"
done < <(cd "$root" && find . -type f -perm -u+x -printf '/%P\n')

# The sample descriptions file works with the packaged unpackprobe.
tar -cf "$scratch/site.tar" -C "$here" installed_tree_checks.sh
probe=$("$root/usr/sbin/unpackprobe" -q -d "$root/usr/share/quarnkit/unpackprobe.descriptions" \
  "$scratch/site.tar") || true
[ "$probe" = "tar -xf -" ] || fail "unpackprobe with the sample descriptions: '$probe'"

# The completion file registers itself for the programs, the simulator's
# through its link to the main package's file.
for program in endwatch ctxsim; do
  registered=$(bash -c '. "$1"; complete -p "$2"' _ \
    "$root/usr/share/bash-completion/completions/$program" "$program" 2>&1) || true
  [ "$registered" = "complete -F _quarnkit $program" ] || fail "completion: $registered"
done

[ "$failed" -eq 0 ] && echo "packages ${packages[*]}: metadata, contents, lintian and programs as expected"
exit "$failed"
