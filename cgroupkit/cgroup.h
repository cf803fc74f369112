// SPDX-License-Identifier: ISC
// Contexts as cgroup v2 directories: one directory a context, named by its
// xid, below a root directory of the cgroup2 hierarchy. The kernel keeps the
// state (which processes are in a context, whether any are left, its name
// and first process as extended attributes), so every ctxsim that uses the
// same root sees the same contexts, and they outlive the ctxsim that made
// them. Nothing here knows who asks: any process may use the engine on
// any root, alongside others. Failures travel as -1 with errno.
#pragma once
#ifndef QUARNKIT_USES_CGROUP
#error "cgroupkit/cgroup.h: for code that links quarnkit_cgroup"
#endif

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/owned_fd.h"

namespace cgroupkit {

// ---- Parsers: pure functions over the kernel's texts ----------------------

// The mount point of the first cgroup2 file system in /proc/self/mountinfo
// text (octal escapes such as "\040" resolved), or nothing.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// Every cgroup2 mount of mountinfo text, in its order: where it is mounted
// and the hierarchy path it shows there ("/" unless a sub-tree is mounted).
struct Cgroup2Mount {
  std::string root;
  std::string mount_point;
};
std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo);

// The hierarchy path of a directory given by its resolved path: the mount
// that holds it most closely (the last of equals, which covers the others),
// its root joined with the rest of the path. Nothing when no mount holds it.
std::optional<std::string> hierarchy_path(const std::vector<Cgroup2Mount>& mounts, std::string_view path);

// The process's path in the unified hierarchy from /proc/PID/cgroup text
// (the "0::PATH" line), with a trailing " (deleted)" taken off.
std::optional<std::string> unified_path(std::string_view proc_cgroup);

// A flag of cgroup.events text ("populated", "frozen"): its 0 or 1.
std::optional<bool> events_flag(std::string_view events, std::string_view key);

// The context a hierarchy path stands for, below the root's hierarchy path:
// "/quarnkit/42" and "/quarnkit/42/sub" are context 42 below "/quarnkit";
// anything else (the root itself, a path outside it, a name that is not a
// decimal xid) is nothing: such a process is in the host context. A name is
// an xid only as make_context writes it: no sign, no leading zero, not 0
// (the host), at most 4294967295.
std::optional<std::uint32_t> xid_of_path(std::string_view root, std::string_view path);

// ---- The root ---------------------------------------------------------------

struct Root {
  quarnkit::OwnedFd fd;    // the root directory, open
  std::string path;        // where it is in the file system
  std::string hierarchy;   // its path in the hierarchy, as /proc/PID/cgroup shows it
};

// Opens the root `dir`, made when missing (its parent must exist), or, when
// `dir` is empty, the directory "quarnkit" at the top of the cgroup2
// hierarchy found in /proc/self/mountinfo. ENODEV when no cgroup2 file
// system is mounted, EINVAL when `dir` is not a directory of one.
int open_root(const std::string& dir, Root& root);

// The lock that ctxsims sharing a root take while they make or remove a
// context. A lock on the root directory itself could be taken by any user
// allowed to read it, who would then stall every ctxsim for as long as they
// liked; so for root, the lock is a file that only root can open,
// /run/quarnkit/roots/NAME, NAME the root's hierarchy path with "/" and "%"
// written "%2F" and "%25" (a hash of it where that is too long). A
// ctxsim of another user locks the root directory, which is its own.
// Returns the descriptor to flock, or -1 with errno.
std::string root_lock_path(std::string_view hierarchy);
int open_root_lock(const Root& root);
// Removes the root's lock file; for whoever removes the root for good.
int remove_root_lock(const Root& root);
// Takes the root's lock exclusively into `lock` (held until it is closed):
// a lock file removed while it was waited for (the root went meanwhile) is
// no lock, and the one made in its place is taken instead.
int lock_root(const Root& root, quarnkit::OwnedFd& lock);
// Whether the root directory has been removed (it shows no files any more).
bool root_removed(const Root& root);

// The contexts below the root, by the names of their directories.
int list_contexts(const Root& root, std::vector<std::uint32_t>& xids);

// The context of a process: its cgroup below the root, or 0 (the host)
// when it is anywhere else. -1 with ESRCH when the process is gone.
std::int64_t process_xid(const Root& root, pid_t pid);

// ---- One context -------------------------------------------------------------

// The context's directory, open, or -1 (ENOENT when it does not exist).
int open_context(const Root& root, std::uint32_t xid);

// Makes the context's directory and returns it open. A directory left
// empty by an ended context is removed first, so nothing of it carries
// over; one that still holds processes is refused with EBUSY. Xid 0, the
// host, has no directory: EINVAL.
int make_context(const Root& root, std::uint32_t xid);

// Removes the context's directory, with the empty sub-directories a guest
// may have made in it; EBUSY while it holds processes.
int remove_context(const Root& root, std::uint32_t xid);

// Removes the directory of a context that has ended: 0 also when it is
// gone already or holds processes again (entered meanwhile).
int remove_ended_context(const Root& root, std::uint32_t xid);

// Waits until the context holds no process, at most until `deadline_ms`
// (now_ms's clock): ETIMEDOUT then.
int await_empty(int context, std::int64_t deadline_ms);

// Moves a process into the context (cgroup.procs). EINVAL for a pid below
// 1: the kernel takes 0 for the writer itself.
int move_process(int context, pid_t pid);

// 1 when the context holds processes, 0 when not (cgroup.events). A file
// whose text does not read as the kernel writes it fails with EBADMSG.
int populated(int context);

// cgroup.events opened for poll(), already read once: POLLPRI when it
// changed since. Only a read through this descriptor clears the signal, so
// a waiter reads it with read_populated() after every wake (populated()
// would leave it set, and poll() would return at once from then on). The
// kernel sends at most about 100 changes a second, late rather than never,
// so the state read decides, never the wake itself.
int open_events(int context);

// populated(), read through the descriptor of open_events().
int read_populated(int events);

// The processes in the context and below it, appended to `pids`.
int processes(int context, std::vector<pid_t>& pids);

// Kills every process of the context at once (cgroup.kill): no fork
// escapes. Where the kernel has no cgroup.kill (before 5.14), through
// kill_by_signals.
int kill_all(int context);

// Kills every process of the context without cgroup.kill: frozen (with the
// freeze mark, below), each sent SIGKILL through a pidfd, thawed. A context
// that does not freeze within kFreezeLimitMs gets rounds of SIGKILL
// instead, each reaching what the last one left, until none is left or as
// long again has passed (then -1 with ETIMEDOUT).
int kill_by_signals(int context);

// Sends a signal to every process of the context without a fork race:
// frozen (with the freeze mark, below), each signalled through a pidfd,
// thawed. A context frozen before stays frozen (its processes take the
// signal when thawed). ETIMEDOUT, with
// nothing sent and the context thawed, when it does not freeze within
// kFreezeLimitMs (a process held in the kernel, e.g. by a dead file server).
inline constexpr int kFreezeLimitMs = 10000;
int signal_all(int context, int signal);

// signal_all in steps, for a caller that waits for the freeze as an event
// among others: begin_freeze freezes the context with the freeze mark,
// unless it is frozen already (1: frozen now, for end_freeze to thaw; 0:
// frozen before, left so); freeze_done reads the descriptor of
// open_events (1 once the context is frozen or empty, 0 not yet);
// signal_frozen signals every process of the frozen context.
int begin_freeze(int context);
int freeze_done(int events);
int signal_frozen(int context, int signal);
int end_freeze(int context);

// One freeze in those steps, for a caller that polls events() among its
// own: begin, then done() after each wake until 1 (or deadline_ms() has
// passed), signal() as often as asked, end() thaws what begin froze.
class Freeze {
 public:
  int begin(int context);
  int events() const { return events_.get(); }
  std::int64_t deadline_ms() const { return deadline_ms_; }
  int done() { return freeze_done(events_.get()); }
  int signal(int signal) { return signal_frozen(context_.get(), signal); }
  int end();

 private:
  quarnkit::OwnedFd context_;
  quarnkit::OwnedFd events_;
  bool froze_ = false;
  std::int64_t deadline_ms_ = 0;
};

// The context's name (extended attribute "trusted.quarnkit.name", which
// only the host's root may set). get_name fails with ENODATA when none.
// An empty name is kept as an empty name, not as none.
int set_name(int context, std::string_view name);
int get_name(int context, std::string& name);

// The context's first process, recorded when the context is made: its pid
// and start time (clock ticks since boot, /proc/PID/stat field 22), so a
// later process with the same pid is not taken for it. Kept as the text
// "PID START_TIME"; get_first_process fails with ENODATA when none.
int set_first_process(int context, pid_t pid, std::uint64_t start_time);
int get_first_process(int context, pid_t& pid, std::uint64_t& start_time);

// ---- The freeze mark --------------------------------------------------------

// A freeze ctxsim makes is marked as its own: the extended attribute
// "trusted.quarnkit.freezer" holds "PID START_TIME" of the freezing ctxsim,
// set before cgroup.freeze is written 1 and removed after the thaw. A
// ctxsim killed in between leaves the mark, and the context frozen for good
// unless another mends it. mark_freeze marks for the calling process.
int mark_freeze(int context);
int unmark_freeze(int context);

// Thaws a context whose freeze mark names a process that no longer lives
// (another with its pid has another start time), and removes the mark: 1
// when it thawed the context, 0 when it left it (no mark: frozen on
// purpose, or its freezer lives), -1 with errno. The second form does so
// for every context below the root.
int thaw_abandoned(int context);
void thaw_abandoned(const Root& root);

}  // namespace cgroupkit
