#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs what quarnkit needs from Debian's packages, by purpose:
#   tools/setup.sh demo   what tools/demo.sh needs: a compiler and CMake;
#   tools/setup.sh package
#                         what building the Debian packages needs: the
#                         above, dpkg-dev and file (for cpack);
#   tools/setup.sh test   what tools/check.sh needs: the above, the test and
#                         benchmark libraries, clang for fuzzing, and the
#                         tools the tests run;
#   tools/setup.sh packages NAME...
#                         the named packages (the benchmarks' comparison
#                         programs and the tools that make their files).
# Idempotent: packages already present are not touched, and apt-get runs only
# when something is missing.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -euo pipefail

demo_packages=(cmake make g++ util-linux)
package_packages=("${demo_packages[@]}" dpkg-dev file)
test_packages=(
  "${demo_packages[@]}"
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mandoc valgrind
  bzip2 xz-utils
  dpkg-dev file binutils lintian
  ccache
  liblockfile-bin
)

usage() {
  echo "usage: tools/setup.sh demo|package|test|packages NAME..." >&2
  exit 2
}
case "${1:-}" in
  demo) packages=("${demo_packages[@]}") ;;
  package) packages=("${package_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  packages) packages=("${@:2}") ;;
  *) usage ;;
esac
# Checked before apt is asked anything: a purpose takes no names, and
# `packages` takes at least one, each a Debian package name.
if [ "$1" = packages ]; then
  [ "${#packages[@]}" -gt 0 ] || usage
  for package in "${packages[@]}"; do
    if ! [[ $package =~ ^[a-z0-9][a-z0-9+.-]+$ ]]; then
      echo "setup: '$package' is no Debian package name" >&2
      exit 2
    fi
  done
elif [ "$#" -gt 1 ]; then
  usage
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "setup: installing ${#missing[@]} Debian package(s) and what they depend on; this may take some minutes:"
echo "  ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "setup: apt-get update"
apt-get update -q
echo "setup: apt-get install"
apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
