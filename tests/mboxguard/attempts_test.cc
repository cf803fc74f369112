// The attempt loop of the runner, with its 5-second pauses counted instead of
// slept through.
#include "standalone/mboxguard/attempts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/mboxguard/lock_fixture.h"
#include "tests/support/scratch.h"

namespace mboxguard::testing {
namespace {

using quarnkit::testing::ScratchDir;

TEST(AttemptsFromTime, GivesOneAttemptPerFiveSecondsAndOne) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"0", 1},   {"4", 1},    {"5", 2},     {"299", 60},   {"300", 61},
      {"", 1},    {"abc", 1},  {"10x", 3},   {" 7", 2},     {"+5", 2},
      {"2147483647", 429496730},
      {"-1", -1}, {"-0", 1},   {"-2147483648", -1},
      // Beyond an int the time would wrap around to a short or negative one.
      {"2147483648", -1}, {"4294967296", -1}, {"99999999999999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(attempts_from_time(c.text), c.expected) << '"' << c.text << '"';
}

int pauses = 0;
unsigned last_pause_seconds = 0;
void count_pause(unsigned seconds) {
  ++pauses;
  last_pause_seconds = seconds;
}

TEST(TakeMailLock, TriesAsOftenAsTheTimeAllowsAndPausesAfterEveryFailure) {
  enum class Mailbox { foreign_dot_lock, stale_foreign_dot_lock, held_here, missing_directory };
  struct Case {
    const char* behaviour;
    Mailbox mailbox;
    const char* time;
    bool read_only_fallback;
    int expected_status;
    int expected_pauses;
  };
  const Case cases[] = {
      {"-t 0: one attempt, and its pause", Mailbox::foreign_dot_lock, "0", false, kTempFailStatus, 1},
      {"-t 4: one attempt", Mailbox::foreign_dot_lock, "4", false, kTempFailStatus, 1},
      {"-t 5: two attempts", Mailbox::foreign_dot_lock, "5", false, kTempFailStatus, 2},
      {"-t 299: sixty attempts", Mailbox::foreign_dot_lock, "299", false, kTempFailStatus, 60},
      {"-r shares the mailbox under a foreign dot-lock at once", Mailbox::foreign_dot_lock, "0", true, 0, 0},
      {"a stale dot-lock is removed by one attempt and taken by the next", Mailbox::stale_foreign_dot_lock, "5",
       false, 0, 1},
      {"with one attempt, removing the stale lock is all there is time for", Mailbox::stale_foreign_dot_lock, "0",
       false, kTempFailStatus, 1},
      {"-r does not pass another local locker", Mailbox::held_here, "5", true, kTempFailStatus, 2},
      {"a missing mail directory ends the loop at once", Mailbox::missing_directory, "299", false, kTempFailStatus,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ScratchDir scratch;
    scratch.make_dir("locks");
    const std::string local_dir = scratch / "locks";
    std::string mailbox = scratch / "box";
    std::unique_ptr<ForkedLocker> holder;
    switch (c.mailbox) {
      case Mailbox::foreign_dot_lock:
      case Mailbox::stale_foreign_dot_lock:
        scratch.write_file("box", "");
        scratch.write_file("box.lock", "1:elsewhere");
        if (c.mailbox == Mailbox::stale_foreign_dot_lock) set_age(mailbox + ".lock", 310);
        break;
      case Mailbox::held_here:
        scratch.write_file("box", "");
        holder = std::make_unique<ForkedLocker>([&] { return take_both_locks(mailbox, local_dir); });
        ASSERT_GE(holder->report().result, 0);
        break;
      case Mailbox::missing_directory:
        mailbox = scratch / "nodir/box";
        break;
    }
    pauses = 0;
    HeldLock held{nullptr, -1};
    int status = take_mail_lock(mailbox.c_str(), attempts_from_time(c.time), c.read_only_fallback, count_pause,
                                &held, local_dir.c_str());
    restore_default_signals();
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(pauses, c.expected_pauses);
    if (pauses > 0) {
      EXPECT_EQ(last_pause_seconds, 5u);
    }
    if (status == 0) {
      ASSERT_NE(held.lock, nullptr);
      EXPECT_GE(held.mailbox_fd, 0);
      mail_lock_free(held.lock);
      close(held.mailbox_fd);
    }
    if (!holder) {
      EXPECT_FALSE(exists(local_lock_path(local_dir, mailbox))) << "every exit of the loop releases";
      if (c.mailbox != Mailbox::foreign_dot_lock) {
        EXPECT_FALSE(exists(mailbox + ".lock"));
      }
    }
  }
}

}  // namespace
}  // namespace mboxguard::testing
