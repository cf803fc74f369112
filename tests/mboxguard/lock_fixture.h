// SPDX-License-Identifier: ISC
// What the mail-lock tests share: lock files to look at and age, and other
// lockers (processes of this host, of "another host" in a UTS namespace of its
// own, of another user) that take locks in a child process and keep them
// until the test lets them go.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/support/scratch.h"

namespace mboxguard::testing {

std::string host_name();
// This process's lock identity: "<pid>:<host name>".
std::string own_identity();
// The id of a process that has just ended.
pid_t dead_pid();

using quarnkit::testing::exists;
using quarnkit::testing::read_whole_file;
// Sets the modification time `seconds` into the past.
void set_age(const std::string& path, long seconds);
// "<dir>/.<device>.<inode>" of the mailbox, in lower-case hexadecimal.
std::string local_lock_path(const std::string& dir, const std::string& mailbox);

// The fcntl lock another process would meet on the whole file: F_UNLCK,
// F_RDLCK or F_WRLCK, and its holder's pid.
struct LockSeen {
  short type;
  pid_t holder;
};
LockSeen lock_seen_by_another_process(const std::string& path);

// What a child locker reports back.
struct ChildReport {
  int result = -1;        // what its last lock step returned
  int error = 0;          // errno after it
  bool dot_held = false;  // whether its record holds the dot-lock
  char text[512] = {};    // anything else it wants to say
};

// Runs `body` in a forked child, which then keeps what it took until the
// locker is finished: it ends without releasing anything, as a crashed
// locker would, and its fcntl locks go with it.
class ForkedLocker {
 public:
  explicit ForkedLocker(const std::function<ChildReport()>& body);
  ~ForkedLocker();
  ForkedLocker(const ForkedLocker&) = delete;
  ForkedLocker& operator=(const ForkedLocker&) = delete;

  const ChildReport& report() const { return report_; }
  pid_t pid() const { return pid_; }
  void finish();

 private:
  pid_t pid_ = -1;
  bool running_ = false;
  int release_fd_ = -1;
  ChildReport report_;
};

// A child body that takes the local lock (in `local_dir`) and the dot-lock of
// `mailbox` for writing.
ChildReport take_both_locks(const std::string& mailbox, const std::string& local_dir);

// A child body that becomes the user `uid` (and the group of that number)
// and then runs `body`; when the ids cannot be changed, `error` says why.
std::function<ChildReport()> as_user(uid_t uid, const std::function<ChildReport()>& body);

}  // namespace mboxguard::testing
