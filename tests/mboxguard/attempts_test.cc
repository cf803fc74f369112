// SPDX-License-Identifier: ISC
// The attempt loop of the runner, with its 5-second pauses counted instead of
// slept through, or shortened where many lockers contend.
#include "standalone/mboxguard/attempts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/mboxguard/lock_fixture.h"
#include "tests/support/scratch.h"

namespace mboxguard::testing {
namespace {

using quarnkit::testing::ScratchDir;

// Checks three things about the runner's attempt loop. attempts_from_time turns a time text into a
// number of attempts. take_mail_lock is driven against prepared mailboxes with a Pause whose
// callback only counts its calls. Twenty forked lockers contend for one mailbox with real 2 ms
// pauses. The counting callback writes two globals that all tests share, so each measurement
// resets the count first. Results are judged by status, number of pauses, the length last asked
// for, and which lock files are left.
TEST(AttemptsFromTime, GivesOneAttemptPerFiveSecondsAndOne) {
  struct Case {
    const char* text;
    int expected;
  };
  // Each five whole seconds add one attempt to the first: "299" reads as 299, and 299/5 = 59 plus
  // one gives 60. "2147483647" gives 429496729 + 1 = 429496730. Empty or non-numeric text counts
  // as zero and gives 1. "10x" reads its leading 10 and gives 3. Negative values, and any beyond
  // an int, give -1.
  const Case cases[] = {
      {"0", 1},   {"4", 1},    {"5", 2},     {"299", 60},   {"300", 61},
      {"", 1},    {"abc", 1},  {"10x", 3},   {" 7", 2},     {"+5", 2},
      {"2147483647", 429496730},
      {"-1", -1}, {"-0", 1},   {"-2147483648", -1},
      // Beyond an int the time would wrap around to a short or negative one.
      {"2147483648", -1}, {"4294967296", -1}, {"99999999999999999999", -1},
  };
  // The text is streamed into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(attempts_from_time(c.text), c.expected) << '"' << c.text << '"';
}

// Being globals, these are per process: a forked child counts in its own copy, so a child has to
// send its count back through its report.
int pauses = 0;
unsigned last_pause_milliseconds = 0;
void count_pause(unsigned milliseconds) {
  ++pauses;
  last_pause_milliseconds = milliseconds;
}
// Keeps the real length kPauseMilliseconds, so the test can check what was asked for, while
// count_pause returns at once instead of sleeping.
constexpr Pause kCountedPause = {kPauseMilliseconds, count_pause};

TEST(TakeMailLock, TriesAsOftenAsTheTimeAllowsAndPausesAfterEveryFailure) {
  // foreign_dot_lock is another host's dot-lock that looks fresh. The stale one is aged past 300
  // seconds. held_here has a live child of this host holding both locks. missing_directory points
  // into a directory that does not exist.
  enum class Mailbox { foreign_dot_lock, stale_foreign_dot_lock, held_here, missing_directory };
  struct Case {
    const char* behaviour;
    Mailbox mailbox;
    const char* time;
    bool read_only_fallback;
    int expected_status;
    int expected_pauses;
  };
  // A failed attempt pauses even when it is the last, so the pauses equal the attempts: "5" gives
  // 2 attempts and 2 pauses. For the stale lock at "5", the first attempt removes it and pauses
  // once, and the second takes it with status 0. At "0", only the removal fits.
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
        // 310 seconds is past the 300 at which another host's dot-lock counts as abandoned, so the
        // loop may remove it.
        if (c.mailbox == Mailbox::stale_foreign_dot_lock) set_age(mailbox + ".lock", 310);
        break;
      case Mailbox::held_here:
        scratch.write_file("box", "");
        // The child keeps both locks until holder is destroyed at the end of the iteration. An
        // ASSERT failure here ends the whole test, not just this case.
        holder = std::make_unique<ForkedLocker>([&] { return take_both_locks(mailbox, local_dir); });
        ASSERT_GE(holder->report().result, 0);
        break;
      case Mailbox::missing_directory:
        mailbox = scratch / "nodir/box";
        break;
    }
    // The counter still holds the previous case's pauses.
    pauses = 0;
    // nullptr and -1 mean nothing held; only a successful call fills them in.
    HeldLock held{nullptr, -1};
    int status = take_mail_lock(mailbox.c_str(), attempts_from_time(c.time), c.read_only_fallback, kCountedPause,
                                &held, local_dir.c_str());
    // A successful loop leaves the signals noted-only, so default handling is restored before the
    // next case or test.
    restore_default_signals();
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(pauses, c.expected_pauses);
    // Without a pause in this case, last_pause_milliseconds still holds an earlier case's value.
    if (pauses > 0) {
      EXPECT_EQ(last_pause_milliseconds, 5000u);
    }
    // On success the caller owns both the record and the mailbox descriptor. Freeing the record
    // removes the lock files, and closing the descriptor drops the fcntl lock.
    if (status == 0) {
      ASSERT_NE(held.lock, nullptr);
      EXPECT_GE(held.mailbox_fd, 0);
      mail_lock_free(held.lock);
      close(held.mailbox_fd);
    }
    // With a holder, the lock files belong to the child and rightly remain. The foreign dot-lock
    // belongs to "elsewhere" and must stay, so only the other kinds check that .lock is gone.
    if (!holder) {
      EXPECT_FALSE(exists(local_lock_path(local_dir, mailbox))) << "every exit of the loop releases";
      if (c.mailbox != Mailbox::foreign_dot_lock) {
        EXPECT_FALSE(exists(mailbox + ".lock"));
      }
    }
  }
}

// The loop on "held" finds SIGTERM already noted and returns kTempFailStatus after its first
// attempt, with no pause. It leaves the other host's dot-lock as it was.
TEST(TakeMailLock, TerminationSignalNotedDuringTheAttemptsEndsThemWithoutAPause) {
  // The flag is never cleared, so the signal is sent in a child of its own.
  ScratchDir scratch;
  scratch.make_dir("locks");
  const std::string local_dir = scratch / "locks";
  scratch.write_file("free", "");
  scratch.write_file("held", "");
  scratch.write_file("held.lock", "1:elsewhere");
  // The constructor blocks until the body has run and its report has arrived.
  ForkedLocker runner([&] {
    ChildReport report;
    HeldLock held{nullptr, -1};
    // A successful attempt leaves the signals noted-only, as while the
    // guarded program runs: the signal does not end the process.
    if (take_mail_lock((scratch / "free").c_str(), 1, false, kCountedPause, &held, local_dir.c_str()) != 0 ||
        raise(SIGTERM) != 0) {
      // On failure result stays -1, so the expectation on kTempFailStatus fails as well, with
      // errno to explain it.
      report.error = errno;
      return report;
    }
    // Resets the child's own copy of the counter, which the first successful call leaves at zero
    // anyway.
    pauses = 0;
    HeldLock other{nullptr, -1};
    report.result = take_mail_lock((scratch / "held").c_str(), kDefaultAttempts, false, kCountedPause, &other,
                                   local_dir.c_str());
    // The error field carries the pause count back through the report pipe.
    report.error = pauses;
    return report;
  });
  EXPECT_EQ(runner.report().result, kTempFailStatus);
  EXPECT_EQ(runner.report().error, 0) << "pauses after the attempt that saw the signal";
  // Lets the child end, with its first lock still held, before the dot-lock is inspected.
  runner.finish();
  // The content is unchanged: the loop that gave up removed nothing belonging to another host.
  EXPECT_EQ(read_whole_file(scratch / "held.lock"), "1:elsewhere");
}

// Appends a numbered line the slow way, reading the whole mailbox and writing
// it back: without the lock, lockers overwrite each other's lines.
void append_line_unsafely(const std::string& mailbox, int number) {
  // Builds the new content from the whole current file, so a locker that reads before another one
  // writes loses that other's line.
  std::string content = read_whole_file(mailbox) + "line " + std::to_string(number) + "\n";
  // The 1 ms sleep between read and write makes such overlaps likely when the lock does not
  // exclude.
  struct timespec widen_the_window {0, 1000000};
  nanosleep(&widen_the_window, nullptr);
  // O_TRUNC plus a write of the whole content replaces the file, so the last writer's copy wins
  // outright.
  int fd = open(mailbox.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  (void)!write(fd, content.data(), content.size());
  close(fd);
}

// Unlike count_pause, this really sleeps, so contending lockers back off for milliseconds.
void short_pause(unsigned milliseconds) {
  // tv_nsec must stay below one second, so only lengths under 1000 ms are valid; the sole caller
  // passes 2.
  struct timespec pause {0, static_cast<long>(milliseconds) * 1000000};
  nanosleep(&pause, nullptr);
}

// Lines are only lost if two lockers are inside append_line_unsafely at once, so twenty unbroken
// lines show the lock excluded each from the others.
TEST(TakeMailLock, TwentyLockersAtOnceLoseNothing) {
  constexpr int kLockers = 20;
  ScratchDir scratch;
  scratch.make_dir("locks");
  const std::string local_dir = scratch / "locks";
  const std::string mailbox = scratch / "box";
  scratch.write_file("box", "");
  // Children block on the read end. When every write end is closed, each read returns end-of-file
  // at once, so all start together.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> lockers;
  for (int i = 1; i <= kLockers; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child's own copy of the write end would keep the pipe open, and its read would never
      // end.
      close(start[1]);
      char byte;
      (void)!read(start[0], &byte, 1);  // all start together when the pipe closes
      // Pauses of 2 ms; the attempts bound nothing that matters here, they
      // only keep a fault from hanging the test.
      HeldLock held{nullptr, -1};
      // A million attempts at 2 ms each only bound the run; the lock is expected to pass to each
      // locker in turn.
      int status = take_mail_lock(mailbox.c_str(), 1000000, false, {2, short_pause}, &held, local_dir.c_str());
      // A failing status becomes the exit code, which the parent prints in its expectation.
      if (status != 0) _exit(status);
      append_line_unsafely(mailbox, i);
      mail_lock_free(held.lock);
      close(held.mailbox_fd);
      // _exit skips the exit handlers this child inherited from the test process.
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    lockers.push_back(pid);
  }
  // Closing the last write end releases every child at once.
  close(start[0]);
  close(start[1]);
  for (int i = 0; i < kLockers; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(lockers[i], &status, 0), lockers[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "locker " << i + 1 << ": " << status;
  }

  std::vector<std::string> lines, expected;
  std::string content = read_whole_file(mailbox);
  for (std::size_t begin = 0, end; begin < content.size(); begin = end + 1) {
    end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(begin, end - begin));
  }
  for (int i = 1; i <= kLockers; ++i) expected.push_back("line " + std::to_string(i));
  // The order of appends depends on scheduling. Sorting both lists makes equality mean each number
  // appears exactly once, none lost or repeated.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  // Every locker released both lock files before exiting.
  EXPECT_FALSE(exists(local_lock_path(local_dir, mailbox)));
  EXPECT_FALSE(exists(mailbox + ".lock"));
}

}  // namespace
}  // namespace mboxguard::testing
