#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/preflight.sh demo|test: checks, before anything is installed or
# built, that this machine can run quarnkit's demonstration (demo) or its
# tests (test: the demonstration's needs and more), and says plainly what is
# missing. Status 0 when everything is there, 1 otherwise, 2 for a usage
# error.
#
# Used by tools/demo.sh, tools/check.sh and tools/soak.sh. Each check is
# cheap: no package is needed for any of them.

# Started with sh: run again by bash, which this script is written for (the
# lines up to here are plain POSIX sh).
if [ -z "${BASH_VERSION:-}" ]; then
  command -v bash >/dev/null 2>&1 || { echo "$0: needs bash, which this machine lacks" >&2; exit 2; }
  exec bash "$0" "$@"
fi
set -uo pipefail

case "${1:-}" in
  demo | test) purpose=$1 ;;
  *)
    echo "usage: tools/preflight.sh demo|test" >&2
    exit 2
    ;;
esac

missing=()

# The programs manage kernel contexts, mounts and resource limits, and the
# context simulator binds a private registry in a mount namespace.
if [ "$(id -u)" -ne 0 ]; then
  missing+=("root: run it as root (for example with sudo); the programs and the context simulator need root's rights for mounts, namespaces and resource limits")
fi

if [ "$(uname -m)" != x86_64 ]; then
  missing+=("an x86-64 machine: this one is $(uname -m), and the context system call is numbered for x86-64 only")
fi

# The context simulator answers the context system call through a seccomp
# filter whose listener is handed the calls (user notification).
actions=/proc/sys/kernel/seccomp/actions_avail
if ! grep -qw user_notif "$actions" 2>/dev/null; then
  missing+=("seccomp user notification: $actions does not list user_notif (a Linux kernel of 5.6 or later with seccomp is needed, and a container must not forbid it)")
fi

# The kernel floor is 5.6: openat2 (5.6) resolves paths inside a root, the
# simulator lets a notified call go on (5.5) and signals through pidfds
# (pidfd_open, 5.3). Its cgroup backend freezes contexts (5.2) and kills
# through cgroup.kill from 5.14, before that by freezing and signalling.
release=$(uname -r)
major=${release%%.*}
minor=${release#*.}
minor=${minor%%[!0-9]*}
if [ "${major:-0}" -lt 5 ] 2>/dev/null || { [ "${major:-0}" -eq 5 ] && [ "${minor:-0}" -lt 6 ]; } 2>/dev/null; then
  missing+=("a Linux kernel of 5.6 or later: this one is $release (openat2 came with 5.6)")
fi

# Only root can make a mount namespace without a user namespace; without
# root the failure is already reported above.
namespaces=yes
if [ "$(id -u)" -eq 0 ] && ! unshare --mount true 2>/dev/null; then
  namespaces=no
  missing+=("mount namespaces: 'unshare --mount true' (util-linux) failed; a container needs the right to make them (CAP_SYS_ADMIN)")
fi

# The fresh-host test (tests/fresh-host) hides the registry's directories
# under an overlay over /etc and /var/lib whose layers lie in memory. The
# kernel stacks at most two overlays: a root that is an overlay leaves room
# for this one, a root that is an overlay on an overlay does not.
if [ "$purpose" = test ] && [ "$(id -u)" -eq 0 ] && [ "$namespaces" = yes ]; then
  layers=$(mktemp -d)
  # shellcheck disable=SC2016 # expanded by the inner shell
  if ! refusal=$(unshare --mount --propagation private sh -c '
      mount -t tmpfs preflight "$1" && mkdir "$1/hide" "$1/upper" "$1/work" || exit
      for parent in /etc /var/lib; do
        mount -t overlay preflight -o "lowerdir=$1/hide:$parent,upperdir=$1/upper,workdir=$1/work" "$parent" || exit
        umount "$parent"
      done' sh "$layers" 2>&1); then
    if [ "$(findmnt -n -o FSTYPE / 2>/dev/null)" = overlay ]; then
      why="this root is an overlay lying on another one (a container in a container?), and the kernel stacks no third"
    else
      why="the kernel refused it: $(printf '%s' "$refusal" | head -1)"
    fi
    missing+=("an overlay over /etc and /var/lib, its layers in memory, under which the fresh-host test hides the registry: $why; run the tests where the root is a plain file system or a single overlay")
  fi
  rmdir "$layers"
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "This machine cannot run quarnkit's $([ "$purpose" = demo ] && echo demonstration || echo tests) yet. Missing:" >&2
  for what in "${missing[@]}"; do echo "  - $what" >&2; done
  exit 1
fi
