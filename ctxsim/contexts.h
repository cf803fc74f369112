// SPDX-License-Identifier: ISC
// What the context call's commands ask of the kernel being simulated: one
// interface, answered by the memory backend (contexts that live in ctxsim's
// memory, as a scenario scripts them) or the cgroup backend (contexts that
// are cgroup v2 directories, the kernel's own state). The supervisor is the
// transport around it: it receives calls, reads and writes the callers'
// memory, follows processes and polls what the backend asks it to.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/contexts.h: for code that links ctxsim_core"
#endif

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ctxsim {

// A device named by a mapping record: its path resolved in the caller's
// root and the node's numbers.
struct DeviceRequest {
  bool character = true;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t flags = 0;  // the record's map_flags
};

// A context that has ended, and what its waiters are answered.
struct Ended {
  std::uint32_t xid = 0;
  std::int64_t wait_result = 0;
};

// The side of the transport that the memory backend uses: processes it
// follows through pidfds and reads from /proc. Without a /proc of ctxsim's
// own pid namespace, stat and children know nothing.
class ProcessTree {
 public:
  virtual ~ProcessTree() = default;
  struct Stat {
    pid_t ppid = 0;
    std::uint64_t start_time = 0;  // clock ticks since boot
  };
  // Starts following a process's exit (process_exited comes back); false
  // when it is gone.
  virtual bool follow(pid_t pid) = 0;
  virtual void unfollow(pid_t pid) = 0;
  virtual std::optional<Stat> stat(pid_t pid) = 0;
  virtual std::vector<pid_t> children(pid_t pid) = 0;
  // Through the process's pidfd, so a recycled pid is never hit.
  virtual void signal(pid_t pid, int signal) = 0;
  // The process that the tree's orphans are given to (ctxsim, the tree's
  // child subreaper), or 0 when none of ours is: they then go to a process
  // outside the tree.
  virtual pid_t reaper() = 0;
};

// A signal the backend sends once the context has frozen, and its result
// for the call that asked for it (0: none, as for a signal sent after its
// call was answered).
struct Signalled {
  std::uint64_t call = 0;
  int error = 0;
};

class Contexts {
 public:
  virtual ~Contexts() = default;

  // How the transport tells whether a call (by its notification id) is
  // still pending: its caller still waits for it. Asked after everything
  // that may block and right before each effect: a caller that has gone
  // (its pid perhaps another process's by now) must change nothing.
  void check_calls_with(std::function<bool(std::uint64_t call)> check) { check_ = std::move(check); }
  // The call that the commands answer from now on (0: none, as when ctxsim
  // moves its command into its first context).
  void answering(std::uint64_t call) { call_ = call; }

  // ---- What the commands ask. Errors come back as the error number the
  // caller gets, 0 for success.
  // The context of a process (its thread group), nothing when it is gone
  // or cannot be placed.
  virtual std::optional<std::uint32_t> context_of(pid_t tgid) = 0;
  virtual bool exists(std::uint32_t xid) = 0;
  // The oldest live process of the context, or -1.
  virtual std::int32_t first_process(std::uint32_t xid) = 0;
  // The context's name; ENOSYS when it has none, as from a kernel without
  // names (the hosts, 0 and 1, have an empty one).
  virtual int name(std::uint32_t xid, std::string& name) = 0;
  virtual int migrate(pid_t tgid, std::uint32_t xid) = 0;
  // Selector 0: every process of the context; 1: its first process.
  // EINPROGRESS: the signal goes once the context has frozen, and its
  // result comes back through take_signalled() for the call answered now.
  virtual int signal(std::uint32_t xid, int selector, int signal) = 0;
  // A wait for the context's end is about to be held: 0, or the error.
  // Its end comes back through take_ended().
  virtual int wait(std::uint32_t xid) = 0;
  virtual int set_device(std::uint32_t xid, const DeviceRequest& device) = 0;
  virtual int unset_device(std::uint32_t xid, const DeviceRequest& device) = 0;
  virtual int set_flags(std::uint32_t xid, std::uint64_t values, std::uint64_t mask) = 0;
  // Whether the mapping commands act (need the device's numbers) or are
  // only taken note of.
  virtual bool gates_devices() const = 0;

  // ---- What the transport tells and asks.
  // The command starts in `xid`.
  virtual void start(pid_t command, std::uint32_t xid) = 0;
  // A followed process has exited, or is about to (its exit call).
  virtual void process_exited(pid_t pid) = 0;
  virtual void process_exiting(pid_t tgid) = 0;
  // A descriptor that polls readable when the backend has something to
  // take (-1: none), the same for the backend's whole life; and how long
  // the loop may sleep (-1: for ever). After every round of the loop,
  // `ready` says whether the descriptor polled readable; the clock (ms
  // since ctxsim started) is `now_ms`.
  virtual int ready_fd() const { return -1; }
  virtual int timeout_ms(std::int64_t now_ms) const = 0;
  virtual void polled(bool ready, std::int64_t now_ms) = 0;
  // The contexts that ended since the last call.
  virtual std::vector<Ended> take_ended() = 0;
  // The signals held for a freeze that have gone (or failed) since then.
  virtual std::vector<Signalled> take_signalled() { return {}; }
  // ctxsim is about to leave: what it made and no longer needs goes.
  virtual void finish() = 0;
  // Whether exit calls must be trapped (the memory backend follows the
  // tree itself; the kernel does it for cgroups).
  virtual bool follows_exits() const = 0;
  // Whether a context can end before ctxsim sees it (the kernel keeps the
  // state, for every ctxsim on it): then a wait made before an end but
  // taken after ctxsim saw it answers the end, not ESRCH. The memory
  // backend's contexts end by its own rules, as ctxsim takes the calls.
  virtual bool ends_unseen() const { return false; }

 protected:
  std::uint64_t current_call() const { return call_; }
  bool still_pending(std::uint64_t call) { return call == 0 || !check_ || check_(call); }
  // Whether an effect may happen for the call being answered.
  bool caller_present() { return still_pending(call_); }

 private:
  std::function<bool(std::uint64_t)> check_;
  std::uint64_t call_ = 0;
};

}  // namespace ctxsim
