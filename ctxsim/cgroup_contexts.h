// SPDX-License-Identifier: ISC
// The cgroup backend: a context is a cgroup v2 directory below a root (see
// cgroupkit/cgroup.h), its devices gated by a device program (device_gate.h). The
// state is the kernel's, so a second ctxsim with the same root sees the
// contexts the first made, and they outlive it. A context exists while it
// holds processes; whoever sees it empty removes its directory. Every
// ctxsim watches every context below its root (one inotify descriptor: the
// root for directories coming and going, each context's cgroup.events for
// its end), so an end is seen, and the directory removed, whichever ctxsim
// made the context and whether or not anyone waits.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CGROUP_BACKEND
#error "ctxsim/cgroup_contexts.h: for code that links ctxsim_cgroup_backend"
#endif

#include <map>
#include <memory>

#include "cgroupkit/cgroup.h"
#include "ctxsim/contexts.h"
#include "ctxsim/scenario.h"
#include "runtime/owned_fd.h"

namespace ctxsim {

// How long the directory of an ended context stays after its end is seen.
inline constexpr int kRemoveDelayMs = 1;

class CgroupContexts final : public Contexts {
 public:
  CgroupContexts(const Scenario& scenario, cgroupkit::Root root);
  ~CgroupContexts() override;

  std::optional<std::uint32_t> context_of(pid_t tgid) override;
  bool exists(std::uint32_t xid) override;
  std::int32_t first_process(std::uint32_t xid) override;
  int name(std::uint32_t xid, std::string& name) override;
  int migrate(pid_t tgid, std::uint32_t xid) override;
  int signal(std::uint32_t xid, int selector, int signal) override;
  int wait(std::uint32_t xid) override;
  int set_device(std::uint32_t xid, const DeviceRequest& device) override;
  int unset_device(std::uint32_t xid, const DeviceRequest& device) override;
  int set_flags(std::uint32_t xid, std::uint64_t values, std::uint64_t mask) override;
  bool gates_devices() const override { return true; }

  void start(pid_t command, std::uint32_t xid) override;
  void process_exited(pid_t) override {}
  void process_exiting(pid_t) override {}
  // An epoll set of the inotify descriptor, the waited contexts' and the
  // freezing contexts' cgroup.events: each joins it when opened and leaves
  // it when closed.
  int ready_fd() const override { return ready_.get(); }
  // At once while ended contexts' directories wait to be removed; at the
  // first freeze's limit while signals wait for freezes.
  int timeout_ms(std::int64_t) const override;
  void polled(bool ready, std::int64_t now_ms) override;
  std::vector<Ended> take_ended() override;
  std::vector<Signalled> take_signalled() override;
  bool follows_exits() const override { return false; }
  bool ends_unseen() const override { return true; }

  // Removes the directories of contexts that have ended, and the root once
  // it holds none (another ctxsim's contexts keep it).
  void finish() override;
  // Removes the directories of contexts that ended while no ctxsim ran on
  // the root (at the start).
  void remove_left_ended();

 private:
  // The context's directory while it holds processes, else -1 (ESRCH),
  // its empty directory removed on the way.
  quarnkit::OwnedFd open_live(std::uint32_t xid);
  quarnkit::OwnedFd make(std::uint32_t xid, pid_t first);
  void name_from_scenario(std::uint32_t xid, int context);
  int start_signal(std::uint32_t xid, int context, int signal);
  void advance_freezes(bool finishing);
  int signal_first(std::uint32_t xid, int signal);
  void end(std::uint32_t xid);
  // Not before remove_at_ms_ unless `at_once`.
  void remove_ended(bool at_once);
  // The watching (see the top): which directory of each xid this ctxsim
  // knows, by its inode, and whether it has seen it hold processes.
  enum class Life { unseen, entered, ended };
  struct Known {
    int watch = -1;  // of its cgroup.events
    ino_t inode = 0;
    Life life = Life::unseen;
  };
  void watch_root();
  void rescan();
  void refresh(std::uint32_t xid, bool changed);
  void note_live(std::uint32_t xid, int context);
  void unwatch(Known& known);
  void read_events();
  void await_killed();
  void listen(int fd, std::uint32_t events);
  template <typename Change>
  int change_gate(std::uint32_t xid, const DeviceRequest& device, Change change);

  const Scenario& scenario_;
  cgroupkit::Root root_;
  std::map<std::uint32_t, quarnkit::OwnedFd> watched_;  // cgroup.events of waited contexts
  std::vector<Ended> ended_;
  std::vector<std::uint32_t> unremoved_;  // ended, their directories still there
  std::int64_t remove_at_ms_ = 0;
  std::vector<std::uint32_t> killed_;     // through cgroup.kill, from here
  // Signals that wait for their context to freeze: the loop polls the
  // context's cgroup.events meanwhile and serves everyone else.
  struct Freezing {
    std::uint32_t xid = 0;
    cgroupkit::Freeze freeze;
    struct Request {
      std::uint64_t call;
      int signal;
    };
    std::vector<Request> requests;
  };
  std::vector<Freezing> freezing_;
  std::vector<Signalled> signalled_;
  quarnkit::OwnedFd inotify_;
  quarnkit::OwnedFd ready_;
  int root_watch_ = -1;
  std::map<std::uint32_t, Known> known_;
  std::map<int, std::uint32_t> xid_of_watch_;
};

// The cgroup backend at the scenario's root; null, with a report on
// standard error, when there is no cgroup2 hierarchy or root to be had.
std::unique_ptr<Contexts> make_cgroup_contexts(const Scenario& scenario);

}  // namespace ctxsim
