#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# mboxguard installed set-group-id mail, run by an unprivileged user in a
# mail spool made like Debian's (mode 2775, root:mail): it locks against the
# peer dotlockfile both ways, loses nothing when runners of both contend,
# lends its group to nothing but the user's own mailbox's dot-lock, and only
# where the user cannot write herself, and leaves nothing in the spool when
# its runs are killed at the worst moment.
# Usage: spool_test.sh MBOXGUARD SANITIZED KILL_AT_TEMPORARY
# Needs root (to make the spool and the set-group-id copy), dotlockfile and
# setpriv; without them it is skipped (status 77). So it is in a sanitizer
# build: a set-group-id process cannot be traced, and the leak checker, which
# must trace it, then fails every run.
set -euo pipefail
built=$1 sanitized=$2 kill_at_temporary=$3

if [ "$sanitized" = 1 ]; then
  echo "skipped: a sanitizer build's program cannot run set-group-id"
  exit 77
fi

if [ "$(id -u)" -ne 0 ] || ! command -v dotlockfile >/dev/null || ! command -v setpriv >/dev/null ||
   ! getent group mail >/dev/null; then
  echo "skipped: needs root, dotlockfile, setpriv and the group mail"
  exit 77
fi

user=65534
# The user must be able to reach the scratch tree: below TMPDIR, where a run
# of the test command removes it even if this test is killed, when the user
# can reach it there (mode 755 down from /), else below /tmp.
base=$(mktemp -d "${TMPDIR:-/tmp}/mboxguard-spool.XXXXXX")
trap 'rm -rf "$base"' EXIT
chmod 755 "$base"
if ! setpriv --reuid=$user --regid=$user --clear-groups test -x "$base"; then
  rm -rf "$base"
  base=$(mktemp -d /tmp/mboxguard-spool.XXXXXX)
  chmod 755 "$base"
fi
mboxguard=$base/mboxguard
install -o root -g mail -m 2755 "$built" "$mboxguard"
spool=$base/spool
mkdir "$spool"
chown root:mail "$spool"
chmod 2775 "$spool"

other=1  # another user, owner of a mailbox and its lock
# The user's mailbox is named as her login name, as Debian's are: the group is
# lent to that name alone.
box=$(awk -F: -v uid=$user '$3 == uid { print $1; exit }' /etc/passwd)
if [ -z "$box" ]; then
  echo "skipped: user $user has no name in /etc/passwd"
  exit 77
fi
as_user() { setpriv --reuid=$user --regid=$user --clear-groups "$@"; }
mailbox() {  # NAME OWNER
  : >"$spool/$1"
  chown "$2:mail" "$spool/$1"
  chmod 660 "$spool/$1"
}
mailbox "$box" $user
mailbox theirs $other

failed=0
fail() { echo "FAIL: $*"; failed=1; }
# The spool's names, owners, modes, sizes, times and inodes: what must not
# change where the user has no right.
spool_state() { (cd "$spool" && find . -mindepth 1 -printf '%p %U:%G %m %s %T@ %i %l\n' | sort); }

# ---- The peer's lock holds mboxguard off --------------------------------
as_user dotlockfile -r 0 -l "$spool/$box.lock" || fail "dotlockfile could not lock"
status=0
out=$(as_user "$mboxguard" -t 0 "$spool/$box" sh -c 'echo ran') || status=$?
[ "$status" -eq 75 ] || fail "under the peer's lock: status $status, expected 75"
[ -z "$out" ] || fail "under the peer's lock the program ran: $out"
as_user dotlockfile -u "$spool/$box.lock" || fail "dotlockfile could not unlock"
out=$(as_user "$mboxguard" -t 0 "$spool/$box" sh -c 'echo ran') || fail "after the peer's unlock: status $?"
[ "$out" = ran ] || fail "after the peer's unlock: '$out'"

# ---- mboxguard's lock holds the peer off; the program has no group ------
# The program runs with the user's ids alone: real, effective, saved and
# file-system group ids.
out=$(as_user "$mboxguard" -t 0 "$spool/$box" sh -c '
  cat "$0.lock"; echo
  dotlockfile -r 0 -l "$0.lock" 2>/dev/null; echo "peer $?"
  grep "^Gid:" /proc/self/status' "$spool/$box") || fail "locked run: status $?"
lines=()
mapfile -t lines <<<"$out"
[[ ${lines[0]:-} =~ ^[0-9]+:.+ ]] || fail "the dot-lock does not hold mboxguard's identity: ${lines[0]:-}"
[[ ${lines[1]:-} =~ ^peer\ [1-9] ]] || fail "dotlockfile took the lock mboxguard held: ${lines[1]:-}"
[ "$(echo ${lines[2]:-})" = "Gid: $user $user $user $user" ] || fail "the program's group ids: ${lines[2]:-}"
[ ! -e "$spool/$box.lock" ] || fail "box.lock left after the run"

# ---- Runners of both kinds lose nothing ---------------------------------
# Each reads the mailbox and writes it back with a line more: without a
# lock that both sides see, lines are lost.
append='{ cat "$0"; echo "line $1"; } > "$2/new.$1" && cat "$2/new.$1" > "$0" && rm "$2/new.$1"'
work=$base/work
mkdir -m 1777 "$work"
pids=()
for i in 1 2 3 4; do
  if [ $((i % 2)) -eq 0 ]; then
    as_user "$mboxguard" "$spool/$box" sh -c "$append" "$spool/$box" "$i" "$work" &
  else
    as_user dotlockfile -P -r -1 -i 1 "$spool/$box.lock" sh -c "$append" "$spool/$box" "$i" "$work" &
  fi
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a runner ended with status $?"; done
[ "$(sort "$spool/$box")" = "$(printf 'line %s\n' 1 2 3 4)" ] || fail "lines lost: $(cat "$spool/$box")"
: >"$spool/$box"

# ---- Runs killed at the worst moment leave nothing behind ---------------
# Each run is killed the moment it has made its temporary file, with the
# group, in the spool, where the user cannot remove it. The next run removes
# what a dead run left. Each run's local lock file, in /tmp, is the user's own
# to remove; it is removed here, to spare the next run the pause of clearing
# it.
names_before=$(ls -A "$spool")
read -r device inode < <(stat -c '%d %i' "$spool/$box")
local_lock=$(printf '/tmp/.%x.%x' "$device" "$inode")
for i in $(seq 40); do
  status=0
  "$kill_at_temporary" "$spool" setpriv --reuid=$user --regid=$user --clear-groups \
    "$mboxguard" "$spool/$box" true || status=$?
  if [ "$status" -ne 0 ]; then
    fail "run $i was not killed at its temporary file (status $status)"
    break
  fi
  rm -f "$local_lock"
done
temporaries=("$spool/$box.lock."*)
[ -e "${temporaries[0]}" ] || fail "the killed runs left no temporary file to clear"
out=$(as_user "$mboxguard" -t 5 "$spool/$box" sh -c 'echo ran') || fail "the run after the killed ones: status $?"
[ "$out" = ran ] || fail "the run after the killed ones: '$out'"
[ "$(ls -A "$spool")" = "$names_before" ] || fail "left in the spool after the killed runs: $(ls -A "$spool" | tr '\n' ' ')"

# ---- The group only where the user cannot write herself -----------------
# In a directory of her own the dot-lock is made with her own group.
home=$base/home
mkdir "$home"
chown $user:$user "$home"
as_user touch "$home/$box"
out=$(as_user "$mboxguard" -t 0 "$home/$box" stat -c %g "$home/$box.lock") || fail "run in her own directory: status $?"
[ "$out" = "$user" ] || fail "the dot-lock in her own directory has group $out, not her own $user"

# ---- Nothing of anyone else's ------------------------------------------
# Another user's mailbox with its lock (stale by every rule: no owner, an
# hour old), a new mailbox, names that are no regular file of the user, and
# regular files of hers that are no mailbox of hers: another name, and a
# temporary file of another host's locker. None of them gets a dot-lock, and
# the spool stays as it was.
printf '0\n' >"$spool/theirs.lock"
chown "$other:mail" "$spool/theirs.lock"
touch -d '1 hour ago' "$spool/theirs.lock"
ln -s "$box" "$spool/alias"
mkfifo "$spool/fifo"
printf '7:elsewhere' >"$spool/$box.lock.1.7.elsewhere"
: >"$spool/notes"
chown -h $user:mail "$spool/alias" "$spool/fifo" "$spool/$box.lock.1.7.elsewhere" "$spool/notes"
before=$(spool_state)
# Each case fails at once or at its first attempt; they share the 5 seconds
# of pause. A program that runs says when it sees a dot-lock.
pids=()
outputs=$base/outputs
mkdir "$outputs"
for name in theirs new alias fifo "$box.lock.1.7.elsewhere" notes; do
  as_user "$mboxguard" -t 0 "$spool/$name" sh -c 'if [ -e "$0.lock" ]; then echo "$0.lock made"; fi' "$spool/$name" \
    >"$outputs/$name" 2>/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
made=$(cat "$outputs"/*)
[ -z "$made" ] || fail "dot-locks made for what is no mailbox of the user: $made"
after=$(spool_state)
if [ "$before" != "$after" ]; then
  echo "FAIL: the spool changed (- before, + after):"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | grep '^[<>]' | sed -e 's/^</-/' -e 's/^>/+/'
  failed=1
fi

[ "$failed" -eq 0 ] &&
  echo "mail spool: mboxguard and dotlockfile lock each other out, nothing lost, nothing left, nothing of others touched"
exit "$failed"
