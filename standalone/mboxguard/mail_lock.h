// SPDX-License-Identifier: ISC
// The locks that guard one mail file (mailbox) while a program works on it,
// taken in this order:
//   1. a local lock file, one per mailbox on this host, named after the
//      mailbox's device and inode, created exclusively and write-locked with
//      fcntl; it serialises the lockers of this host;
//   2. the dot-lock file, the mailbox path with ".lock" appended, made by
//      linking a private temporary file to that name; it works across hosts
//      that share the mail directory;
//   3. an fcntl lock on the mailbox itself (write lock, or read lock when it
//      is opened read-only).
// Every lock file holds its owner's identity, "<pid>:<host name>", so a lock
// left by a dead process can be recognised and removed, and a release removes
// only what the releasing process owns.
//
// Every operation reports failure as -1 with errno set and writes nothing:
//   ENOENT  (mail_lock_local) the mailbox does not exist; retrying is futile
//   EEXIST  the lock is held by a live owner, or its state could not be seen
//   EAGAIN  a stale lock was removed, or a lock file is in transition
//   EIO     linking the dot-lock failed for a reason other than an existing file
//   ENOSPC  the local lock path does not fit its buffer
//   ENOTRECOVERABLE  (mail_lock_local) a stale local lock file that this
//           process may not remove; its path is in `stale_path`
//   other   the failing system call's own error; (mail_lock_local) when
//           `mailbox_refused` is set, the error of opening the mailbox, which
//           this user may not do as the run needs: retrying is futile
//
// A lock file that is not a regular file (a FIFO, a symbolic link, a device)
// counts as held by someone else: it is never opened in a way that could
// block, never followed and never removed.
//
// Installed set-group-id, the program may make the dot-lock with the mail
// group, but only where it must: each file of the dot-lock is created and
// removed with the user's own ids first, and with the group only when that
// was refused for lack of permission (a spool the user cannot write) and the
// mailbox is the user's own: a regular file of hers named as her login name,
// which is no lock or temporary file of this protocol. Temporary files that
// dead lockers of this host left beside the dot-lock are removed the same
// way, so nothing made with the group stays where its user cannot remove it.
#pragma once
#ifndef QUARNKIT_USES_MBOXGUARD_LOCK
#error "standalone/mboxguard/mail_lock.h: for code that links mboxguard_lock"
#endif

#include <sys/types.h>

#include <memory>
#include <string_view>

#include "standalone/mboxguard/owned.h"

namespace mboxguard {

// Where the lockers of this host meet.
inline constexpr const char* kLocalLockDir = "/tmp";
// A dot-lock of another host, or an empty local lock file, older than this is
// taken to be abandoned: nothing refreshes a lock while it is held.
inline constexpr long kStaleSeconds = 300;

// One attempt's locks. Everything it holds is owned and goes with it; what
// mail_lock_free releases first is the lock files that are still this
// process's.
struct mail_lock {
  Text mailbox;                          // copy of the path as given
  Fd local_fd;                           // local lock file, while held
  Text local_path;                       // path of the local lock file while held
  Text dot_path;                         // path of the dot-lock once this record created it
  Fd dot_dir_fd;                         // the dot-lock's directory while it is held
  bool dot_privileged = false;           // whether the dot-lock was made, and is removed, with the mail group
  Text stale_path;                       // a stale local lock file this process may not remove
  const char* local_dir = kLocalLockDir; // directory of local lock files; not owned
  bool read_only_enough = false;         // the run can do with reading the mailbox (set by the caller)
  bool mailbox_refused = false;          // the user may not open the mailbox as the run needs
};

// A new record with nothing held, or null when memory runs out. `local_dir`
// must outlive the record; the program always uses kLocalLockDir.
mail_lock* mail_lock_new(const char* mailbox, const char* local_dir = kLocalLockDir);

// 0 once the local lock is held (also when the record held it already).
// The lock is named after the file that the user has opened, for reading
// and writing or, with `read_only_enough`, for reading: no one can hold the
// local lock of a mailbox she may not use, and so keep its owner waiting.
int mail_lock_local(mail_lock* lock);

// Takes the dot-lock and locks the mailbox: opened O_RDWR and write-locked,
// or with `read_only` opened O_RDONLY and read-locked. Returns the mailbox
// descriptor (close-on-exec), which carries the fcntl lock for as long as the
// caller keeps it open, or -1.
int mail_lock_dot(mail_lock* lock, bool read_only);

// Releases what the record holds, as far as it is still this process's,
// closes the local lock descriptor and frees the record. A mailbox
// descriptor returned by mail_lock_dot stays open. A null record is nothing.
void mail_lock_free(mail_lock* lock);

// A record that mail_lock_free releases when its owner goes.
struct MailLockFree {
  void operator()(mail_lock* lock) const { mail_lock_free(lock); }
};
using MailLockOwner = std::unique_ptr<mail_lock, MailLockFree>;

// The owner's process id named by a lock file's content when that owner is on
// this host (the texts from the first colon on are equal in `content` and
// `own_id`), else 0. A number that cannot be a process id (not in 1 to the
// largest pid_t) also gives 0: kill() would read it as a process group or as
// "every process".
pid_t owner_pid_here(std::string_view content, std::string_view own_id);

// The process id in `name` when it is the name of a temporary file of the
// dot-lock `dot_name` made on the host `host`:
// "<dot_name>.<time>.<pid>.<host>", time and pid in decimal digits; else 0.
pid_t temporary_file_pid(std::string_view name, std::string_view dot_name, std::string_view host);

// Whether `name` is that of a lock or temporary file of this protocol: it ends
// in ".lock", or it is a temporary file's name of some dot-lock of any host.
bool is_lock_file_name(std::string_view name);

}  // namespace mboxguard
