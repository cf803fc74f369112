#!/usr/bin/env bash
# Checks, before anything is installed or built, that this machine can run
# quarnkit's demonstration and tests, and says plainly what is missing.
# Status 0 when everything is there, 1 otherwise.
#
# Used by tools/demo.sh and tools/check.sh. Each check is cheap: no package
# is needed for any of them.
set -uo pipefail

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
  missing+=("seccomp user notification: $actions does not list user_notif (a Linux kernel of 5.0 or later with seccomp is needed, and a container must not forbid it)")
fi

# Only root can make a mount namespace without a user namespace; without
# root the failure is already reported above.
if [ "$(id -u)" -eq 0 ] && ! unshare --mount true 2>/dev/null; then
  missing+=("mount namespaces: 'unshare --mount true' (util-linux) failed; a container needs the right to make them (CAP_SYS_ADMIN)")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "This machine cannot run quarnkit's demonstration and tests yet. Missing:" >&2
  for what in "${missing[@]}"; do echo "  - $what" >&2; done
  exit 1
fi
