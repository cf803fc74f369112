// SPDX-License-Identifier: ISC
#include "standalone/mboxguard/mail_group.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mboxguard {
namespace {

// Set only by mail_group_setup when the effective group differed from the real one; while false,
// mail_group_take returns false and mail_group_give_back does nothing.
bool have_group = false;
gid_t privileged_group = 0;

}  // namespace

int mail_group_setup() {
  gid_t effective = getegid();
  // No separate group to hold: nothing is remembered and 0 is returned.
  if (effective == getgid()) return 0;
  privileged_group = effective;
  have_group = true;
  return setegid(getgid());
}

bool mail_group_take() { return have_group && setegid(privileged_group) == 0; }

void mail_group_give_back() {
  if (have_group && setegid(getgid()) != 0) std::abort();
}

int mail_group_drop_for_good() {
  gid_t real = getgid();
  return setresgid(real, real, real);
}

MailGroupScope::~MailGroupScope() {
  if (!held_) return;
  // setegid in the give-back may change errno, which the caller may still need.
  int saved = errno;
  mail_group_give_back();
  errno = saved;
}

}  // namespace mboxguard
