// SPDX-License-Identifier: ISC
// The locking layer on a scratch mail directory. Local lock files go to a
// scratch directory of their own, as /tmp would hold them.
#include "standalone/mboxguard/mail_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "tests/mboxguard/lock_fixture.h"
#include "tests/support/deny_syscalls.h"
#include "tests/support/scratch.h"

namespace mboxguard::testing {
namespace {

using quarnkit::testing::deny_syscalls;
using quarnkit::testing::ScratchDir;
using quarnkit::testing::syscall_number;

// Exercises mail_lock's three locks on scratch directories: a local lock file named by device and
// inode in its own directory, the dot-lock beside the mailbox, and an fcntl lock on the mailbox.
// Most tests make a record with mail_lock_new, take mail_lock_local before mail_lock_dot, and free
// it with mail_lock_free. They then check errno, which files remain, and what another process sees
// of the fcntl lock. EAGAIN means a stale lock file was just removed and a retry may succeed;
// EEXIST means someone else holds the lock. Other users, hosts and dead owners are played by
// ForkedLocker children.
std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    closedir(d);
  }
  return names;
}

// With FD_CLOEXEC set, a program started by exec inherits none of these descriptors.
bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class MailLockTest : public ::testing::Test {
 protected:
  // Every test starts with an empty mailbox and an empty lock directory.
  MailLockTest() {
    scratch_.make_dir("mail");
    scratch_.make_dir("locks");
    scratch_.write_file("mail/box", "");
  }

  mail_lock* new_lock() { return mail_lock_new(mailbox_.c_str(), local_dir_.c_str()); }
  std::string local_path() const { return local_lock_path(local_dir_, mailbox_); }

  ScratchDir scratch_;
  // scratch_ is declared first, so it exists before these initialisers use its path.
  std::string mailbox_ = scratch_ / "mail/box";
  std::string dot_path_ = mailbox_ + ".lock";
  std::string local_dir_ = scratch_ / "locks";
};

TEST_F(MailLockTest, TakesAllThreeLocksAndReleasesThem) {
  mail_lock* lock = new_lock();
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(mail_lock_local(lock), 0);
  // A second call on a record that holds the local lock succeeds without taking it again.
  EXPECT_EQ(mail_lock_local(lock), 0) << "a held local lock is held again";
  int fd = mail_lock_dot(lock, false);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  // The fcntl lock can only be seen from another process, since a process never meets its own.
  LockSeen seen = lock_seen_by_another_process(mailbox_);
  EXPECT_EQ(seen.type, F_WRLCK);
  EXPECT_EQ(seen.holder, getpid());
  EXPECT_EQ(lock_seen_by_another_process(local_path()).type, F_WRLCK);
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_TRUE(close_on_exec(lock->local_fd.get()));
  // Looked at last: closing any descriptor of a file drops this process's
  // fcntl lock on it.
  EXPECT_EQ(read_whole_file(local_path()), own_identity());
  EXPECT_EQ(read_whole_file(dot_path_), own_identity());
  // The dot-lock is made by linking a temporary file, which is removed afterwards.
  EXPECT_EQ(entries_of(scratch_ / "mail"), (std::set<std::string>{"box", "box.lock"}))
      << "the temporary file is gone once linked";

  mail_lock_free(lock);
  EXPECT_FALSE(exists(local_path()));
  EXPECT_FALSE(exists(dot_path_));
  // mail_lock_free removes both lock files but leaves the returned descriptor open, and that
  // descriptor keeps the fcntl lock until it is closed.
  EXPECT_EQ(lock_seen_by_another_process(mailbox_).type, F_WRLCK) << "the caller's descriptor keeps the lock";
  close(fd);
  EXPECT_EQ(lock_seen_by_another_process(mailbox_).type, F_UNLCK);
}

TEST_F(MailLockTest, LocalLockFailsWhenTheMailboxOrItsLockPathCannotBe) {
  struct Case {
    const char* behaviour;
    std::string mailbox;
    std::string local_dir;
    int expected_errno;
  };
  // The directory name of 140 characters overflows the local lock path's buffer, which is reported
  // as ENOSPC before anything is created.
  const Case cases[] = {
      {"a missing mailbox: no point in retrying", scratch_ / "mail/absent", local_dir_, ENOENT},
      {"a missing mail directory", scratch_ / "nodir/box", local_dir_, ENOENT},
      {"a local lock path beyond its buffer", mailbox_, local_dir_ + "/" + std::string(140, 'd'), ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    mail_lock* lock = mail_lock_new(c.mailbox.c_str(), c.local_dir.c_str());
    errno = 0;
    EXPECT_EQ(mail_lock_local(lock), -1);
    EXPECT_EQ(errno, c.expected_errno);
    mail_lock_free(lock);
  }
  // No failing case left a lock file behind.
  EXPECT_TRUE(entries_of(local_dir_).empty());
}

TEST_F(MailLockTest, SecondLockerOfThisHostIsRefusedWhileTheFirstLives) {
  ForkedLocker first([&] { return take_both_locks(mailbox_, local_dir_); });
  ASSERT_GE(first.report().result, 0);
  // The identity the child wrote into both files.
  std::string first_id = std::to_string(first.pid()) + ":" + host_name();

  mail_lock* second = new_lock();
  errno = 0;
  EXPECT_EQ(mail_lock_local(second), -1);
  EXPECT_EQ(errno, EEXIST);
  mail_lock_free(second);
  // A refused locker's release must not remove a file it never owned.
  EXPECT_EQ(read_whole_file(local_path()), first_id) << "the second locker's release touches nothing of the first";
  EXPECT_EQ(read_whole_file(dot_path_), first_id);
}

TEST_F(MailLockTest, LocksLeftByADeadLockerAreClearedAndThenTaken) {
  ForkedLocker crashed([&] { return take_both_locks(mailbox_, local_dir_); });
  ASSERT_GE(crashed.report().result, 0);
  // The child ends without releasing, so both files remain, naming a pid that is now dead.
  crashed.finish();
  ASSERT_TRUE(exists(local_path()));
  ASSERT_TRUE(exists(dot_path_));

  mail_lock* lock = new_lock();
  errno = 0;
  // Clearing a stale file and taking the lock are separate calls: the first removes and reports
  // EAGAIN, the second takes.
  EXPECT_EQ(mail_lock_local(lock), -1);
  EXPECT_EQ(errno, EAGAIN) << "the dead owner's local lock file is removed";
  EXPECT_FALSE(exists(local_path()));
  ASSERT_EQ(mail_lock_local(lock), 0);

  errno = 0;
  EXPECT_EQ(mail_lock_dot(lock, false), -1);
  EXPECT_EQ(errno, EAGAIN) << "the dead owner's dot-lock is removed";
  EXPECT_FALSE(exists(dot_path_));
  int fd = mail_lock_dot(lock, false);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(read_whole_file(dot_path_), own_identity());
  mail_lock_free(lock);
  close(fd);
}

// A lock file found in the way: what it holds, how old it is, and what
// taking the lock must make of it.
struct ExistingLockCase {
  const char* behaviour;
  std::string content;
  long age;
  int expected_errno;
  bool stays;
};

TEST_F(MailLockTest, ExistingLocalLockFileIsJudgedByOwnerAndAge) {
  const std::string host = host_name();
  // A live owner of this host keeps its local file whatever its age. An empty file waits 300
  // seconds, since it may be mid-write. Any other host's identity, or text that is not an exact
  // identity, is removed at once. This process's own file is never removed.
  const ExistingLockCase cases[] = {
      {"a dead owner of this host", std::to_string(dead_pid()) + ":" + host, 0, EAGAIN, false},
      {"an empty file younger than 300 seconds is in transition", "", 290, EAGAIN, true},
      {"an empty file older than 300 seconds is abandoned", "", 310, EAGAIN, false},
      {"this process's own file: never taken over", own_identity(), 310, EEXIST, true},
      {"a live owner of this host that holds no lock is not judged by age", "1:" + host, 3000, EAGAIN, true},
      // No one holds these and no one ever will: they are stale however young.
      {"another host's identity, in this host's lock directory", "1:elsewhere", 0, EAGAIN, false},
      {"text that is no identity", "mboxguard: execvp failed\n", 0, EAGAIN, false},
      {"an identity followed by something else's text", own_identity() + "sh: 1: x: not found\n", 0, EAGAIN,
       false},
  };
  for (const ExistingLockCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Stripping the directory and its slash leaves ".<device>.<inode>", which scratch_ writes
    // inside "locks".
    scratch_.write_file("locks/" + local_path().substr(local_dir_.size() + 1), c.content);
    set_age(local_path(), c.age);
    mail_lock* lock = new_lock();
    errno = 0;
    EXPECT_EQ(mail_lock_local(lock), -1);
    EXPECT_EQ(errno, c.expected_errno);
    EXPECT_EQ(exists(local_path()), c.stays);
    mail_lock_free(lock);
    // Checked again after the release, to show mail_lock_free does not remove a file it did not
    // create.
    EXPECT_EQ(exists(local_path()), c.stays) << "a release removes only its own files";
    // Clears any file that stayed, so the next case starts from an empty directory.
    unlink(local_path().c_str());
  }
}

TEST_F(MailLockTest, StaleLocalLockFileOfAnotherUserInAStickyDirectoryIsReported) {
  // Only used here as a user other than root.
  constexpr uid_t kOtherUser = 65534;
  chmod(scratch_.path().c_str(), 0755);
  chmod((scratch_ / "mail").c_str(), 0777);
  // 01777 lets anyone create files, but the sticky bit keeps them from removing files of others.
  chmod(local_dir_.c_str(), 01777);
  // The other user must be able to open the mailbox, or the local lock is refused for that reason
  // instead.
  ASSERT_EQ(chown(mailbox_.c_str(), kOtherUser, kOtherUser), 0);
  struct Case {
    const char* behaviour;
    std::string content;
    long age;
  };
  const Case cases[] = {
      {"text that is no identity", "garbage", 0},
      {"a dead owner of this host", std::to_string(dead_pid()) + ":" + host_name(), 0},
      {"an empty file older than 300 seconds", "", 310},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // root's file: the sticky bit keeps the other user from removing it.
    scratch_.write_file("locks/" + local_path().substr(local_dir_.size() + 1), c.content);
    set_age(local_path(), c.age);
    // Runs the locker as the other user, against files created by root.
    ForkedLocker other_user(as_user(kOtherUser, [&] {
      ChildReport report;
      mail_lock* lock = new_lock();
      report.result = mail_lock_local(lock);
      report.error = errno;
      // The copy stops one short of the zeroed buffer, so report.text stays terminated.
      if (lock->stale_path.held()) std::string(lock->stale_path.get()).copy(report.text, sizeof report.text - 1);
      mail_lock_free(lock);
      return report;
    }));
    EXPECT_EQ(other_user.report().result, -1);
    // A stale file that cannot be removed is reported as ENOTRECOVERABLE, with its path in
    // stale_path.
    EXPECT_EQ(other_user.report().error, ENOTRECOVERABLE) << std::strerror(other_user.report().error);
    EXPECT_EQ(std::string(other_user.report().text), local_path());
    // Its content is unchanged: nothing was written through or into it.
    EXPECT_EQ(read_whole_file(local_path()), c.content);
    unlink(local_path().c_str());
  }
}

TEST_F(MailLockTest, LockFilesThatAreNoRegularFilesAreSomeoneElsesAndStay) {
  // A FIFO would block a plain open for ever; a link leads to a file of
  // someone else's choosing.
  enum class Kind { fifo, symlink, directory };
  struct Case {
    const char* behaviour;
    bool at_dot_lock;
    Kind kind;
  };
  const Case cases[] = {
      {"a FIFO at the local lock name", false, Kind::fifo},
      {"a symbolic link at the local lock name", false, Kind::symlink},
      {"a directory at the local lock name", false, Kind::directory},
      {"a FIFO at the dot-lock name", true, Kind::fifo},
      {"a symbolic link at the dot-lock name", true, Kind::symlink},
  };
  // What a link would lead to: a file that, read, names a dead owner.
  scratch_.write_file("target", std::to_string(dead_pid()) + ":" + host_name());
  // Aged 3000 seconds and naming a dead owner, the target would be cleared by any rule if the link
  // were followed.
  set_age(scratch_ / "target", 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string planted = c.at_dot_lock ? dot_path_ : local_path();
    switch (c.kind) {
      case Kind::fifo:
        ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        break;
      case Kind::symlink:
        ASSERT_EQ(symlink((scratch_ / "target").c_str(), planted.c_str()), 0);
        break;
      case Kind::directory:
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        break;
    }
    mail_lock* lock = new_lock();
    errno = 0;
    if (c.at_dot_lock) {
      ASSERT_EQ(mail_lock_local(lock), 0);
      EXPECT_EQ(mail_lock_dot(lock, false), -1);
    } else {
      EXPECT_EQ(mail_lock_local(lock), -1);
    }
    // Anything that is not a regular file is treated as a lock held by someone else.
    EXPECT_EQ(errno, EEXIST);
    mail_lock_free(lock);
    EXPECT_TRUE(exists(planted));
    EXPECT_TRUE(exists(scratch_ / "target"));
    // A directory needs rmdir; unlink would fail on it.
    if (c.kind == Kind::directory) {
      rmdir(planted.c_str());
    } else {
      unlink(planted.c_str());
    }
  }
}

// A read-only locker's open of the mailbox must not wait for a writer to open the FIFO; if it did,
// this test would hang.
TEST_F(MailLockTest, FifoAtTheMailboxNameDoesNotBlockAReadOnlyLocker) {
  unlink(mailbox_.c_str());
  ASSERT_EQ(mkfifo(mailbox_.c_str(), 0666), 0);
  scratch_.write_file("mail/box.lock", "1:elsewhere");
  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  int fd = mail_lock_dot(lock, true);
  EXPECT_GE(fd, 0) << "opened without waiting for a writer: " << std::strerror(errno);
  mail_lock_free(lock);
  if (fd >= 0) close(fd);
}

TEST_F(MailLockTest, ExistingDotLockIsJudgedByOwnerOnThisHostAndByAgeElsewhere) {
  const std::string host = host_name();
  // On this host a pid decides: dead means stale at once, and live or own means held whatever the
  // age. For another host's lock, or content without a valid pid, only age past 300 seconds makes
  // it stale.
  const ExistingLockCase cases[] = {
      {"a dead owner of this host, however young", std::to_string(dead_pid()) + ":" + host, 0, EAGAIN, false},
      {"this process's own identity, however old", own_identity(), 3000, EEXIST, true},
      {"a live owner of this host, however old", "1:" + host, 3000, EEXIST, true},
      {"another host's, younger than 300 seconds", "1:elsewhere", 290, EEXIST, true},
      {"another host's, older than 300 seconds", "1:elsewhere", 310, EAGAIN, false},
      {"content without a colon, young", "garbage", 290, EEXIST, true},
      {"content without a colon, old", "garbage", 310, EAGAIN, false},
      // kill() would read these numbers as process groups or as every
      // process, so a corrupt file could never be cleared: they are judged
      // by age as an unknown owner's.
      {"a negative number on this host, young", "-1:" + host, 290, EEXIST, true},
      {"a negative number on this host, old", "-1:" + host, 310, EAGAIN, false},
      {"a number beyond any pid on this host, old", "99999999999:" + host, 310, EAGAIN, false},
  };
  for (const ExistingLockCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    scratch_.write_file("mail/box.lock", c.content);
    set_age(dot_path_, c.age);
    mail_lock* lock = new_lock();
    // mail_lock_dot is only tried with the local lock held.
    ASSERT_EQ(mail_lock_local(lock), 0);
    errno = 0;
    EXPECT_EQ(mail_lock_dot(lock, false), -1);
    EXPECT_EQ(errno, c.expected_errno);
    EXPECT_EQ(exists(dot_path_), c.stays);
    if (c.stays) {
      EXPECT_EQ(read_whole_file(dot_path_), c.content);
    }
    mail_lock_free(lock);
    // The release removed this record's local file even though its dot-lock failed.
    EXPECT_FALSE(exists(local_path()));
    // Clears the dot-lock in the cases where it stayed.
    unlink(dot_path_.c_str());
    EXPECT_EQ(entries_of(scratch_ / "mail"), std::set<std::string>{"box"}) << "no temporary file is left";
  }
}

// A UTS namespace gives the child its own host name while it shares the directories. Unsharing
// needs privilege, and a failure comes back as errno.
TEST_F(MailLockTest, AnotherHostsDotLockHoldsItsIdentityAndIsJudgedByAge) {
  // The other host shares the mail directory but has its own /tmp.
  scratch_.make_dir("other-host-tmp");
  ForkedLocker other([&] {
    ChildReport report;
    // 9 is the length of "mailhub-b".
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("mailhub-b", 9) != 0) {
      report.error = errno;
      return report;
    }
    // A separate local directory keeps its local lock apart from this host's.
    return take_both_locks(mailbox_, scratch_ / "other-host-tmp");
  });
  ASSERT_GE(other.report().result, 0) << std::strerror(other.report().error);
  EXPECT_EQ(read_whole_file(dot_path_), std::to_string(other.pid()) + ":mailhub-b");
  other.finish();  // its process is gone, but a process id means nothing across hosts

  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  // At 290 seconds, another host's lock is still held.
  set_age(dot_path_, 290);
  errno = 0;
  EXPECT_EQ(mail_lock_dot(lock, false), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(exists(dot_path_));

  // Past 300 seconds it is removed with EAGAIN, and the next call takes it.
  set_age(dot_path_, 310);
  errno = 0;
  EXPECT_EQ(mail_lock_dot(lock, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(exists(dot_path_));
  int fd = mail_lock_dot(lock, false);
  EXPECT_GE(fd, 0);
  mail_lock_free(lock);
  close(fd);
}

// A read-only locker takes an F_RDLCK beside another's dot-lock, neither owning nor touching that
// dot-lock.
TEST_F(MailLockTest, ReadOnlyLockerSharesTheMailboxUnderAForeignDotLock) {
  scratch_.write_file("mail/box.lock", "1:elsewhere");
  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  EXPECT_EQ(mail_lock_dot(lock, false), -1) << "no write lock under another's dot-lock";
  int fd = mail_lock_dot(lock, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lock_seen_by_another_process(mailbox_).type, F_RDLCK);
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_FALSE(lock->dot_path.held());
  mail_lock_free(lock);
  close(fd);
  EXPECT_EQ(read_whole_file(dot_path_), "1:elsewhere");
}

TEST_F(MailLockTest, ReadOnlyLockerIsRefusedWhileSomeoneWritesTheMailbox) {
  scratch_.write_file("mail/box.lock", "1:elsewhere");
  // Holds a whole-file write lock by hand, without any lock files.
  ForkedLocker writer([&] {
    ChildReport report;
    int fd = open(mailbox_.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    report.result = fcntl(fd, F_SETLK, &whole);
    return report;
  });
  ASSERT_EQ(writer.report().result, 0);
  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  errno = 0;
  // A read lock is refused while another process holds a write lock.
  EXPECT_EQ(mail_lock_dot(lock, true), -1);
  EXPECT_EQ(errno, EEXIST);
  mail_lock_free(lock);
}

// Without the right to create files in the mail directory, the dot-lock is skipped, and success
// rests on the fcntl lock alone.
TEST_F(MailLockTest, MailDirectoryWithoutCreateRightsLeavesTheFcntlLockAlone) {
  constexpr uid_t kOtherUser = 65534;
  // The other user may pass through the scratch tree, write its own mailbox
  // and its local lock directory, but not create files in the mail directory.
  chmod(scratch_.path().c_str(), 0755);
  chmod((scratch_ / "mail").c_str(), 0755);
  chmod(local_dir_.c_str(), 01777);
  ASSERT_EQ(chown(mailbox_.c_str(), kOtherUser, kOtherUser), 0);
  ForkedLocker other_user(as_user(kOtherUser, [&] { return take_both_locks(mailbox_, local_dir_); }));
  ASSERT_GE(other_user.report().result, 0) << std::strerror(other_user.report().error);
  EXPECT_FALSE(other_user.report().dot_held);
  EXPECT_FALSE(exists(dot_path_));
  LockSeen seen = lock_seen_by_another_process(mailbox_);
  EXPECT_EQ(seen.type, F_WRLCK);
  // The child's fcntl lock is the one another process would meet.
  EXPECT_EQ(seen.holder, other_user.pid());
  EXPECT_EQ(entries_of(scratch_ / "mail"), std::set<std::string>{"box"});
}

TEST_F(MailLockTest, IdentityNamesLocalhostWhenTheHostNameCannotBeHad) {
  ForkedLocker no_host_name([&] {
    ChildReport report;
    // With uname denied, gethostname normally fails.
    if (!deny_syscalls({syscall_number("uname")})) {
      report.error = errno;
      return report;
    }
    char probe[64];
    if (gethostname(probe, sizeof probe) == 0) {
      // If the name is still found, the test cannot make its point; ENOSYS makes the ASSERT fail
      // with that reason.
      report.error = ENOSYS;  // this C library finds the name another way
      return report;
    }
    report = take_both_locks(mailbox_, local_dir_);
    std::string content = read_whole_file(dot_path_);
    content.copy(report.text, sizeof report.text - 1);
    return report;
  });
  ASSERT_GE(no_host_name.report().result, 0) << std::strerror(no_host_name.report().error);
  // Without a host name, both lock files name "localhost".
  EXPECT_EQ(std::string(no_host_name.report().text), std::to_string(no_host_name.pid()) + ":localhost");
  EXPECT_EQ(read_whole_file(local_path()), std::to_string(no_host_name.pid()) + ":localhost");
}

TEST_F(MailLockTest, ReleaseLeavesADotLockThatAnotherProcessReplaced) {
  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  int fd = mail_lock_dot(lock, false);
  ASSERT_GE(fd, 0);
  scratch_.write_file("mail/replacement", "4242:elsewhere");
  // Puts another file in the dot-lock's place while this record believes it holds it.
  ASSERT_EQ(rename((scratch_ / "mail/replacement").c_str(), dot_path_.c_str()), 0);
  mail_lock_free(lock);
  close(fd);
  // The release removed only the dot-lock it made; the file renamed over it stays.
  EXPECT_EQ(read_whole_file(dot_path_), "4242:elsewhere");
  EXPECT_FALSE(exists(local_path()));
}

TEST_F(MailLockTest, LinkPlantedAtTheTemporaryNameIsNeitherFollowedNorRemoved) {
  // The temporary name is predictable: the dot-lock path, the time, the pid
  // and the host name. Plant links for the next minute, so a busy machine
  // cannot get past them.
  scratch_.write_file("victim", "");
  std::set<std::string> planted;
  const long now = std::time(nullptr);
  // Sixty names, one for each second from now, each a link to victim.
  for (long t = now; t < now + 60; ++t) {
    std::string name = "box.lock." + std::to_string(t) + "." + std::to_string(getpid()) + "." + host_name();
    ASSERT_EQ(symlink((scratch_ / "victim").c_str(), (scratch_ / "mail/" + name).c_str()), 0);
    planted.insert(name);
  }
  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  errno = 0;
  EXPECT_EQ(mail_lock_dot(lock, false), -1);
  // The attempt meets a planted link, gives up with EAGAIN, and writes nothing through it.
  EXPECT_EQ(errno, EAGAIN) << "the attempt fails and is to be retried";
  mail_lock_free(lock);
  EXPECT_EQ(read_whole_file(scratch_ / "victim"), "");
  planted.insert("box");
  // Every planted link is still there, beside the mailbox.
  EXPECT_EQ(entries_of(scratch_ / "mail"), planted);
}

// A locker killed between making its temporary file and removing it leaves
// the file behind; the next locker of this host removes it once its maker is
// gone, and nothing else that lies beside the dot-lock.
TEST_F(MailLockTest, TemporaryFilesOfDeadLockersOfThisHostAreRemoved) {
  const std::string host = host_name();
  const std::string dead = std::to_string(dead_pid());
  scratch_.write_file("target", "");
  struct Case {
    const char* behaviour;
    std::string name;
    std::string content;  // a symbolic link to the target when null
    bool stays;
  };
  // Only a file named with a dead pid and this exact host, holding nothing or its maker's
  // identity, is removed. A live pid, another host, another mailbox, a non-numeric time or another
  // identity all keep it.
  const Case cases[] = {
      {"an empty one of a dead locker", "box.lock.1797000000." + dead + "." + host, "", false},
      {"one holding its dead maker's identity", "box.lock.1797000001." + dead + "." + host, dead + ":" + host, false},
      {"one of a live locker", "box.lock.1797000002.1." + host, "", true},
      {"one of another host's locker", "box.lock.1797000003." + dead + ".elsewhere", "", true},
      {"a name of the pattern holding another identity", "box.lock.1797000004." + dead + "." + host,
       "1:" + host, true},
      {"another mailbox's", "other.lock.1797000005." + dead + "." + host, "", true},
      {"the pattern without a time", "box.lock.x." + dead + "." + host, "", true},
  };
  std::set<std::string> expected = {"box"};
  for (const Case& c : cases) {
    scratch_.write_file("mail/" + c.name, c.content);
    if (c.stays) expected.insert(c.name);
  }
  // A link in the dead locker's pattern stays, as does the file it points to.
  const std::string planted = "box.lock.1797000006." + dead + "." + host;
  ASSERT_EQ(symlink((scratch_ / "target").c_str(), (scratch_ / ("mail/" + planted)).c_str()), 0);
  expected.insert(planted);

  mail_lock* lock = new_lock();
  ASSERT_EQ(mail_lock_local(lock), 0);
  // The cleanup happens while the dot-lock is taken, and taking succeeds in spite of the
  // leftovers.
  int fd = mail_lock_dot(lock, false);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  mail_lock_free(lock);
  if (fd >= 0) close(fd);
  std::set<std::string> left = entries_of(scratch_ / "mail");
  // Per-case checks name the behaviour on failure; the set comparison also catches files no case
  // listed.
  for (const Case& c : cases) EXPECT_EQ(left.count(c.name), c.stays ? 1u : 0u) << c.behaviour;
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(exists(scratch_ / "target"));
}

// The local lock is named after the file the user opened, as the run needs
// it: one who may not open the mailbox cannot hold its local lock.
TEST_F(MailLockTest, LocalLockOnlyForAMailboxTheUserMayOpenAsTheRunNeeds) {
  constexpr uid_t kOtherUser = 65534;
  chmod(scratch_.path().c_str(), 0755);
  chmod((scratch_ / "mail").c_str(), 0755);
  chmod(local_dir_.c_str(), 01777);
  struct Case {
    const char* behaviour;
    mode_t mode;  // of root's mailbox
    bool read_only_enough;
    int expected_errno;  // 0: the local lock is held
  };
  const Case cases[] = {
      {"a mailbox she may not read", 0600, true, EACCES},
      {"a mailbox she may not write", 0644, false, EACCES},
      {"reading is all the run needs", 0644, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_EQ(chmod(mailbox_.c_str(), c.mode), 0);
    ForkedLocker other_user(as_user(kOtherUser, [&] {
      ChildReport report;
      mail_lock* lock = new_lock();
      // When reading is enough, a mailbox the user may only read still gets its local lock.
      lock->read_only_enough = c.read_only_enough;
      report.result = mail_lock_local(lock);
      report.error = report.result == 0 ? 0 : errno;
      // 'r' marks that the mailbox itself was refused, not the lock.
      report.text[0] = lock->mailbox_refused ? 'r' : '-';
      mail_lock_free(lock);
      return report;
    }));
    EXPECT_EQ(other_user.report().error, c.expected_errno) << std::strerror(other_user.report().error);
    EXPECT_EQ(other_user.report().text[0], c.expected_errno == 0 ? '-' : 'r');
    // No case leaves a local lock file: refusals make none, and the success case frees its own.
    EXPECT_TRUE(entries_of(local_dir_).empty());
  }
}

TEST(TemporaryFileNames, NameTheirMakerAndMarkLockFiles) {
  struct Case {
    const char* name;
    pid_t pid;       // for the dot-lock "box.lock" of the host "mailhub"
    bool lock_file;  // a lock or temporary file of any mailbox
  };
  // The pid comes back only for "box.lock.<time>.<pid>.mailhub", with a decimal time and a pid
  // from 1 to 2147483647 written without leading zeros. A name counts as a lock file when it ends
  // in ".lock", or has that temporary form with any host, even an empty one.
  const Case cases[] = {
      {"box.lock.1797000000.123.mailhub", 123, true},
      {"box.lock.1797000000.123.mail.hub", 0, true},  // another host, dots and all
      {"box.lock.1797000000.123.mailhub-b", 0, true},
      {"box.lock.1797000000.123.", 0, true},         // an empty host
      {"box.lock.1797000000.0.mailhub", 0, false},   // no process
      {"box.lock.1797000000.2147483648.mailhub", 0, false},
      {"box.lock.1797000000.18446744073709551739.mailhub", 0, false},  // wraps a 64-bit value to 123
      {"box.lock.18446744073709551616.123.mailhub", 0, false},           // a time beyond any
      {"box.lock.-1.123.mailhub", 0, false},
      {"box.lock..123.mailhub", 0, false},
      {"box.lock.1797000000.12x.mailhub", 0, false},
      {"box.lock.1797000000.0123.mailhub", 0, false},  // not as the maker writes it
      {"box.lock.1797000000.123", 0, false},
      {"box.lock", 0, true},
      {"box.lock.", 0, false},
      {"other.lock.1797000000.123.mailhub", 0, true},
      {"a.lock.b.lock.1.2.h", 0, true},              // a mailbox named "a.lock.b"
      {"box", 0, false},
      {"box.locks", 0, false},
      {"my.locker", 0, false},
      {"nobody", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_file_pid(c.name, "box.lock", "mailhub"), c.pid) << c.name;
    EXPECT_EQ(is_lock_file_name(c.name), c.lock_file) << c.name;
  }
}

TEST(OwnerPidHere, ReadsTheLeadingNumberOnlyForAnOwnerOfThisHost) {
  struct Case {
    const char* content;
    const char* own_id;
    pid_t expected;
  };
  // The number is read from the start as strtol reads it and must lie between 1 and 2147483647.
  // The text from the first colon on must equal own_id's exactly: "123:mail:hub" against
  // "9:mail:hub" compares ":mail:hub" with ":mail:hub" and yields 123.
  const Case cases[] = {
      {"123:mailhub", "9:mailhub", 123},
      {"  +123:mailhub", "9:mailhub", 123},   // as strtol reads it
      {"123abc:mailhub", "9:mailhub", 123},   // text after the number does not matter
      {"123:mailhub", "9:mailhub-b", 0},      // another host
      {"123:mailhub-b", "9:mailhub", 0},
      {"123:mail:hub", "9:mail:hub", 123},    // compared from the first colon on
      {"123", "9:mailhub", 0},                // no colon: unknown owner
      {"123:mailhub", "9", 0},
      {":mailhub", "9:mailhub", 0},           // no number
      {"x:mailhub", "9:mailhub", 0},
      {"0:mailhub", "9:mailhub", 0},
      {"-5:mailhub", "9:mailhub", 0},         // a process group, not a process
      {"2147483647:mailhub", "9:mailhub", 2147483647},
      {"2147483648:mailhub", "9:mailhub", 0}, // beyond any pid_t
      {"18446744073709551739:mailhub", "9:mailhub", 0},  // wraps a 64-bit value to 123
      {"-18446744073709551493:mailhub", "9:mailhub", 0},    // wraps to 123 with the sign
      {"123:mailhub\n", "9:mailhub", 0},      // exact texts
  };
  for (const Case& c : cases) EXPECT_EQ(owner_pid_here(c.content, c.own_id), c.expected) << c.content << " / " << c.own_id;
}

}  // namespace
}  // namespace mboxguard::testing
