// SPDX-License-Identifier: ISC
// The group privilege of a set-group-id installation (group mail on Debian),
// which lets users make dot-locks in a mail spool they cannot write. It is
// held only around the calls that create and remove a dot-lock and its
// temporary file; everything else runs with the real group id.
#pragma once
#ifndef QUARNKIT_USES_MBOXGUARD_LOCK
#error "standalone/mboxguard/mail_group.h: for code that links mboxguard_lock"
#endif

namespace mboxguard {

// Called first thing: remembers the effective group id when it differs from
// the real one, and gives it up until mail_group_take. -1 with errno when it
// cannot be given up.
int mail_group_setup();

// Takes the remembered group back. False when there is none or it cannot be
// had; the caller then goes on without it.
bool mail_group_take();

// Gives it up again. A process that cannot give a privilege back must not go
// on, so a failure here aborts.
void mail_group_give_back();

// Gives it up for good (real, effective and saved group id), for a program
// that is to run with the caller's ids alone.
int mail_group_drop_for_good();

// Holds the group for the life of the scope when `wanted`; errno survives
// the give-back.
class MailGroupScope {
 public:
  explicit MailGroupScope(bool wanted) : held_(wanted && mail_group_take()) {}
  ~MailGroupScope();
  MailGroupScope(const MailGroupScope&) = delete;
  MailGroupScope& operator=(const MailGroupScope&) = delete;

 private:
  bool held_;
};

}  // namespace mboxguard
