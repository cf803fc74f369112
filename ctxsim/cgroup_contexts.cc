// SPDX-License-Identifier: ISC
#include "ctxsim/cgroup_contexts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "cgroupkit/device_gate.h"
#include "cgroupkit/process.h"
#include "runtime/owned_fd.h"
#include "runtime/runtime.h"

namespace ctxsim {
namespace {

using cgroupkit::now_ms;
using quarnkit::OwnedFd;

// The mapping flags of the context call.
constexpr std::uint32_t kMapCreate = 0x1;
constexpr std::uint32_t kMapOpen = 0x2;
constexpr std::uint32_t kMapRemap = 0x10;

cgroupkit::devices::Device device_of(const DeviceRequest& request) {
  return cgroupkit::devices::Device{request.character ? cgroupkit::devices::DeviceType::character : cgroupkit::devices::DeviceType::block,
                         request.major, request.minor};
}

// Opening a node reads and writes it; creating it is mknod.
std::uint32_t access_of(std::uint32_t flags) {
  std::uint32_t access = 0;
  if (flags & kMapOpen) access |= cgroupkit::devices::kRead | cgroupkit::devices::kWrite;
  if (flags & kMapCreate) access |= cgroupkit::devices::kMknod;
  return access;
}

// Runs `action` with the context's directory open; the error it returns,
// or the one of opening.
template <typename Action>
int with_context(const quarnkit::OwnedFd& context, Action action) {
  if (!context.valid()) return errno;
  return action(context.get());
}

int error_of(int result) { return result < 0 ? errno : 0; }

// Making a context and moving its first process in, and removing an empty
// one, happen under an exclusive lock of the root (cgroupkit::lock_root):
// otherwise a ctxsim could remove the directory another has just made,
// before its first process is in.
class RootLock {
 public:
  explicit RootLock(const cgroupkit::Root& root) : root_(root) {
    if (cgroupkit::lock_root(root, lock_) < 0) quarnkit::report_failure("lock of the cgroup root");
  }
  // A root removed meanwhile (by whoever tidies up after it) keeps no lock
  // file: one made by this lock would stay for good.
  ~RootLock() {
    int saved = errno;
    if (lock_.valid() && cgroupkit::root_removed(root_)) cgroupkit::remove_root_lock(root_);
    errno = saved;
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  bool held() const { return lock_.valid(); }

 private:
  const cgroupkit::Root& root_;
  quarnkit::OwnedFd lock_;
};

// Removes an ended context's directory, reporting a failure.
void remove_reported(const cgroupkit::Root& root, std::uint32_t xid) {
  if (cgroupkit::remove_ended_context(root, xid) < 0)
    quarnkit::report_failure(quarnkit::Label::quoted("rmdir", root.path + "/" + std::to_string(xid)));
}

// The xids of the context directories below the root.
std::vector<std::uint32_t> listed_xids(const cgroupkit::Root& root) {
  std::vector<std::uint32_t> xids;
  cgroupkit::list_contexts(root, xids);
  return xids;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

CgroupContexts::CgroupContexts(const Scenario& scenario, cgroupkit::Root root)
    : scenario_(scenario),
      root_(std::move(root)),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      ready_(epoll_create1(EPOLL_CLOEXEC)) {
  quarnkit::die_on_error(!ready_.valid(), "epoll_create1()");
  if (!inotify_.valid()) quarnkit::report_failure("inotify_init1()");
  if (inotify_.valid()) listen(inotify_.get(), EPOLLIN);
  watch_root();
}

// A descriptor that wakes the loop: it leaves the set by itself when it is
// closed, as none of them is ever duplicated.
void CgroupContexts::listen(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  quarnkit::die_on_error(epoll_ctl(ready_.get(), EPOLL_CTL_ADD, fd, &event) != 0, "epoll_ctl()");
}

CgroupContexts::~CgroupContexts() = default;

std::unique_ptr<Contexts> make_cgroup_contexts(const Scenario& scenario) {
  cgroupkit::Root root;
  if (cgroupkit::open_root(scenario.cgroup_root, root) != 0) {
    if (scenario.cgroup_root.empty()) {
      quarnkit::report_failure("cgroup root");
    } else {
      quarnkit::report_failure(quarnkit::Label::quoted("cgroup root", scenario.cgroup_root));
    }
    return nullptr;
  }
  // A ctxsim killed while it held a context frozen leaves it so.
  cgroupkit::thaw_abandoned(root);
  auto contexts = std::make_unique<CgroupContexts>(scenario, std::move(root));
  // Contexts that ended while no ctxsim ran on the root are still there.
  contexts->remove_left_ended();
  return contexts;
}

std::optional<std::uint32_t> CgroupContexts::context_of(pid_t tgid) {
  std::int64_t xid = cgroupkit::process_xid(root_, tgid);
  if (xid < 0) return std::nullopt;
  return static_cast<std::uint32_t>(xid);
}

quarnkit::OwnedFd CgroupContexts::open_live(std::uint32_t xid) {
  quarnkit::OwnedFd context(cgroupkit::open_context(root_, xid));
  if (!context.valid()) {
    errno = ESRCH;
    return context;
  }
  if (cgroupkit::populated(context.get()) == 1) {
    note_live(xid, context.get());
    return context;
  }
  context.reset();
  // Ended (its waiters answered, if it was seen live): nobody needs its
  // directory any more (cgroupkit::remove_context refuses one that has been
  // entered meanwhile).
  refresh(xid, false);
  if (RootLock lock(root_); lock.held()) remove_reported(root_, xid);
  errno = ESRCH;
  return context;
}

bool CgroupContexts::exists(std::uint32_t xid) { return xid <= 1 || open_live(xid).valid(); }

std::int32_t CgroupContexts::first_process(std::uint32_t xid) {
  if (xid <= 1) return -1;
  quarnkit::OwnedFd context = open_live(xid);
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  // The recorded process counts while it lives, in this context.
  if (!context.valid() || cgroupkit::get_first_process(context.get(), pid, start_time) != 0 ||
      cgroupkit::start_time_of(pid) != start_time || cgroupkit::process_xid(root_, pid) != xid)
    return -1;
  return pid;
}

int CgroupContexts::name(std::uint32_t xid, std::string& name) {
  name.clear();
  if (xid <= 1) return 0;
  return with_context(open_live(xid), [&](int context) {
    if (cgroupkit::get_name(context, name) == 0) return 0;
    // Without a name, the answer of a kernel without names: the registry
    // then confirms the guest by its reverse link.
    return errno == ENODATA ? ENOSYS : errno;
  });
}

// A new context: its directory (a stale empty one replaced), its device
// gate with the baseline, its name from the scenario, its first process.
quarnkit::OwnedFd CgroupContexts::make(std::uint32_t xid, pid_t first) {
  quarnkit::OwnedFd context(cgroupkit::make_context(root_, xid));
  if (!context.valid() && errno == ENOENT) {
    // The root went with another ctxsim's last context: make it again.
    cgroupkit::Root again;
    if (cgroupkit::open_root(root_.path, again) == 0) {
      root_ = std::move(again);
      watch_root();
      context = quarnkit::OwnedFd(cgroupkit::make_context(root_, xid));
    }
  }
  if (!context.valid()) return context;
  if (std::string log; cgroupkit::devices::attach_gate(context.get(), log) != 0) {
    int error = errno;
    quarnkit::report_failure(quarnkit::Label::quoted("device gate", std::to_string(xid)));
    if (!log.empty()) quarnkit::report_message({"verifier log: ", log});
    context.reset();
    remove_reported(root_, xid);
    errno = error;
    return context;
  }
  name_from_scenario(xid, context.get());
  cgroupkit::set_first_process(context.get(), first, cgroupkit::start_time_of(first));
  return context;
}

// A name the scenario gives is the context's from now on.
void CgroupContexts::name_from_scenario(std::uint32_t xid, int context) {
  for (const ContextSpec& decl : scenario_.contexts)
    if (decl.xid == xid && !decl.name.empty()) cgroupkit::set_name(context, decl.name);
}

// Forked first and then moved, never cloned into the cgroup: a child cloned
// into a cgroup that was once killed dies at once.
int CgroupContexts::migrate(pid_t tgid, std::uint32_t xid) {
  // The host's contexts are wherever the contexts are not: there is no
  // directory to move into.
  if (xid <= 1) return EOPNOTSUPP;
  RootLock lock(root_);
  if (!lock.held()) return ENOLCK;
  // The lock may have been waited for: a caller gone meanwhile may have left
  // its pid to another process, which must not be moved.
  if (!caller_present()) return ESRCH;
  for (int attempt = 0; attempt < 2; ++attempt) {
    quarnkit::OwnedFd context(cgroupkit::open_context(root_, xid));
    if (context.valid() && cgroupkit::populated(context.get()) != 1) context.reset();
    if (!context.valid()) context = make(xid, tgid);
    if (!context.valid()) return errno == EBUSY ? EAGAIN : errno;
    if (cgroupkit::move_process(context.get(), tgid) == 0) {
      name_from_scenario(xid, context.get());
      note_live(xid, context.get());
      return 0;
    }
    // Removed by whoever saw it empty just now: make it again, once.
    if (errno != ENOENT && errno != ENODEV) return errno;
  }
  return ENOENT;
}

// The first process by its pidfd, opened before the process is checked to
// be the recorded one: a pid checked first could be another process's by
// the time it is signalled.
int CgroupContexts::signal_first(std::uint32_t xid, int signal) {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  if (quarnkit::OwnedFd context = open_live(xid);
      !context.valid() || cgroupkit::get_first_process(context.get(), pid, start_time) != 0)
    return ESRCH;
  quarnkit::OwnedFd pidfd(cgroupkit::pidfd_open(pid));
  if (!pidfd.valid() || cgroupkit::start_time_of(pid) != start_time || cgroupkit::process_xid(root_, pid) != xid)
    return ESRCH;
  if (!caller_present()) return ESRCH;
  return signal == 0 ? 0 : error_of(cgroupkit::pidfd_send_signal(pidfd.get(), signal));
}

int CgroupContexts::signal(std::uint32_t xid, int selector, int signal) {
  if (xid <= 1) return EOPNOTSUPP;
  if (selector == 1) return signal_first(xid, signal);
  return with_context(open_live(xid), [&](int context) {
    if (signal == 0) return 0;
    // A freeze left by a killed ctxsim would hold the signal back for good.
    cgroupkit::thaw_abandoned(context);
    if (!caller_present()) return ESRCH;
    if (signal != SIGKILL) return start_signal(xid, context, signal);
    int error = error_of(cgroupkit::kill_all(context));
    if (error == 0) killed_.push_back(xid);
    return error;
  });
}

// A signal for every process of a context goes once the context has
// frozen, so that no fork escapes it; the freeze is waited for as an event
// of the loop, so that a context that cannot freeze (a process held in the
// kernel) stalls nobody but the call that asked. Signals for a context
// already freezing join its freeze.
int CgroupContexts::start_signal(std::uint32_t xid, int context, int signal) {
  auto joined = std::find_if(freezing_.begin(), freezing_.end(), [&](const Freezing& f) { return f.xid == xid; });
  if (joined == freezing_.end()) {
    Freezing freezing;
    freezing.xid = xid;
    if (freezing.freeze.begin(context) < 0) return errno;
    listen(freezing.freeze.events(), EPOLLPRI);
    freezing_.push_back(std::move(freezing));
    joined = freezing_.end() - 1;
  }
  joined->requests.push_back({current_call(), signal});
  advance_freezes(false);
  return EINPROGRESS;
}

// Sends the signals of every context that has frozen (or emptied) since,
// to callers still waiting for them, and thaws it; a freeze past its limit
// is given up (ETIMEDOUT, nothing sent). `finishing`: ctxsim leaves, and
// every freeze it made is thawed.
void CgroupContexts::advance_freezes(bool finishing) {
  std::int64_t now = now_ms();
  for (auto it = freezing_.begin(); it != freezing_.end();) {
    int done = it->freeze.done();
    int error = done < 0 ? errno : 0;
    if (done == 0 && !finishing && now < it->freeze.deadline_ms()) {
      ++it;
      continue;
    }
    if (done == 0) error = finishing ? EINTR : ETIMEDOUT;
    for (const Freezing::Request& request : it->requests) {
      int result = error;
      if (result == 0 && !still_pending(request.call)) continue;  // its caller has gone
      if (result == 0) result = error_of(it->freeze.signal(request.signal));
      signalled_.push_back(Signalled{request.call, result});
    }
    if (it->freeze.end() < 0) quarnkit::report_failure(quarnkit::Label::quoted("thaw", std::to_string(it->xid)));
    it = freezing_.erase(it);
  }
}

std::vector<Signalled> CgroupContexts::take_signalled() {
  std::vector<Signalled> signalled;
  signalled.swap(signalled_);
  return signalled;
}

int CgroupContexts::timeout_ms(std::int64_t) const {
  if (unremoved_.empty() && freezing_.empty()) return -1;
  std::int64_t first = unremoved_.empty() ? freezing_.front().freeze.deadline_ms() : remove_at_ms_;
  for (const Freezing& freezing : freezing_) first = std::min(first, freezing.freeze.deadline_ms());
  return static_cast<int>(std::clamp<std::int64_t>(first - now_ms(), 0, INT_MAX));
}

// The processes of a context killed from here die a moment later; a ctxsim
// about to leave waits for them (for a while: one stuck in the kernel would
// keep its context), so that it removes the context and no directory stays.
void CgroupContexts::await_killed() {
  constexpr int kGraceMs = 10000;
  std::int64_t deadline = now_ms() + kGraceMs;
  for (std::uint32_t xid : killed_)
    if (quarnkit::OwnedFd context(cgroupkit::open_context(root_, xid)); context.valid())
      cgroupkit::await_empty(context.get(), deadline);
  killed_.clear();
}

int CgroupContexts::wait(std::uint32_t xid) {
  if (xid <= 1) return EOPNOTSUPP;  // the host never ends
  quarnkit::OwnedFd context = open_live(xid);
  if (!context.valid()) return ESRCH;
  auto it = watched_.find(xid);
  if (it == watched_.end()) {
    quarnkit::OwnedFd events(cgroupkit::open_events(context.get()));
    if (!events.valid()) return errno;
    listen(events.get(), EPOLLPRI);
    it = watched_.emplace(xid, std::move(events)).first;
  }
  // Emptied while the events file was opened: no change will come. Read
  // through the polled descriptor, which clears its signal.
  if (cgroupkit::read_populated(it->second.get()) != 1) end(xid);
  return 0;
}

// The waiters are answered first: removing a cgroup directory takes long
// beside a wake-up, so it waits kRemoveDelayMs, time for the waiters woken
// on ctxsim's CPU to run before it. An end is told once per directory, though it may be
// seen through a waiter's descriptor, the watch, and a command that finds
// the directory empty.
void CgroupContexts::end(std::uint32_t xid) {
  watched_.erase(xid);
  Known& known = known_[xid];
  if (known.life == Life::ended) return;
  known.life = Life::ended;
  if (unremoved_.empty()) remove_at_ms_ = now_ms() + kRemoveDelayMs;
  unremoved_.push_back(xid);
  ended_.push_back(Ended{xid, 0});
}

void CgroupContexts::remove_ended(bool at_once) {
  if (unremoved_.empty() || (!at_once && now_ms() < remove_at_ms_)) return;
  RootLock lock(root_);
  if (lock.held())
    for (std::uint32_t xid : unremoved_) remove_reported(root_, xid);
  unremoved_.clear();
}

// The kernel tells of a change at most 100 times a second: after every wake
// the file says how things stand.
void CgroupContexts::polled(bool ready, std::int64_t) {
  if (!freezing_.empty()) advance_freezes(false);
  remove_ended(false);
  if (!ready) return;
  // More than fit here stay ready for the next round.
  std::array<epoll_event, 32> events;
  int count = epoll_wait(ready_.get(), events.data(), static_cast<int>(events.size()), 0);
  std::vector<std::uint32_t> emptied;
  for (int i = 0; i < count; ++i) {
    int fd = events[static_cast<std::size_t>(i)].data.fd;
    if (fd == inotify_.get()) {
      read_events();
      continue;
    }
    for (const auto& [xid, watched] : watched_)
      if (watched.get() == fd && cgroupkit::read_populated(fd) != 1) emptied.push_back(xid);
  }
  for (std::uint32_t xid : emptied) end(xid);
}

std::vector<Ended> CgroupContexts::take_ended() {
  std::vector<Ended> ended;
  ended.swap(ended_);
  return ended;
}

// Runs `change` on the map of the context's device program.
template <typename Change>
int CgroupContexts::change_gate(std::uint32_t xid, const DeviceRequest& device, Change change) {
  if (device.flags & kMapRemap) return EOPNOTSUPP;
  return with_context(open_live(xid), [&](int context) {
    quarnkit::OwnedFd map(cgroupkit::devices::open_gate_map(context));
    if (!map.valid()) return errno;
    if (!caller_present()) return ESRCH;
    return error_of(change(map.get(), device_of(device)));
  });
}

int CgroupContexts::set_device(std::uint32_t xid, const DeviceRequest& device) {
  return change_gate(xid, device, [&](int map, cgroupkit::devices::Device node) {
    return cgroupkit::devices::allow(map, node, access_of(device.flags));
  });
}

int CgroupContexts::unset_device(std::uint32_t xid, const DeviceRequest& device) {
  return change_gate(xid, device,
                     [](int map, cgroupkit::devices::Device node) { return cgroupkit::devices::revoke(map, node); });
}

// Clearing flags asks nothing of a cgroup; setting one would promise what
// a cgroup cannot keep.
int CgroupContexts::set_flags(std::uint32_t xid, std::uint64_t values, std::uint64_t) {
  if (!exists(xid)) return ESRCH;
  return values == 0 ? 0 : EOPNOTSUPP;
}

void CgroupContexts::start(pid_t command, std::uint32_t xid) {
  if (xid == 0) return;
  if (int error = migrate(command, xid); error != 0) {
    errno = error;
    quarnkit::report_failure(quarnkit::Label::quoted("ctx_migrate", std::to_string(xid)));
  }
}

void CgroupContexts::finish() {
  advance_freezes(true);
  await_killed();
  remove_ended(true);
  watched_.clear();
  for (std::uint32_t xid : listed_xids(root_)) open_live(xid);  // removes it when empty
  // The default root goes with the last context, whoever made it; one the
  // administrator named is theirs.
  if (!scenario_.cgroup_root.empty()) return;
  RootLock lock(root_);
  if (!lock.held()) return;
  std::string_view path = root_.path;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return;
  std::string parent(path.substr(0, slash));
  std::string name(path.substr(slash + 1));
  quarnkit::OwnedFd parent_fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The lock file goes with the root; one that a ctxsim waits for is
  // taken again by it (cgroupkit::lock_root).
  if (parent_fd.valid() && unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0)
    cgroupkit::remove_root_lock(root_);
}

// ---- Watching every context below the root ---------------------------------

// The root's directories coming and going; then the contexts already there.
// A root removed (by the last ctxsim of the default root) and made again is
// watched anew.
void CgroupContexts::watch_root() {
  if (!inotify_.valid()) return;
  constexpr std::uint32_t kRootEvents =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
  root_watch_ = inotify_add_watch(inotify_.get(), root_.path.c_str(), kRootEvents);
  if (root_watch_ < 0) quarnkit::report_failure(quarnkit::Label::quoted("inotify_add_watch", root_.path));
  rescan();
}

// Every directory there is and every one known, each brought up to date:
// at the start, and when the kernel's event queue overflowed.
void CgroupContexts::rescan() {
  std::vector<std::uint32_t> xids = listed_xids(root_);
  for (const auto& [xid, known] : known_) xids.push_back(xid);
  for (std::uint32_t xid : xids) refresh(xid, false);
}

void CgroupContexts::unwatch(Known& known) {
  if (known.watch < 0) return;
  inotify_rm_watch(inotify_.get(), known.watch);  // gone already when its file went
  xid_of_watch_.erase(known.watch);
  known.watch = -1;
}

// Brings what is known of the xid's directory up to date. A directory this
// ctxsim saw hold processes ends when it is empty or gone; one it never saw
// so (a context being made, or one left over) ends only when its
// cgroup.events `changed` since it was watched, which a context's only
// change when empty, being entered, implies. The watch is set before the
// file is read, so no change in between goes unseen.
void CgroupContexts::refresh(std::uint32_t xid, bool changed) {
  quarnkit::OwnedFd context(cgroupkit::open_context(root_, xid));
  ino_t inode = context.valid() ? inode_of(context.get()) : 0;
  Known& known = known_[xid];
  if (known.inode != inode) {
    // Another directory than the one known, or none: the known one went.
    if (known.life == Life::entered) end(xid);
    unwatch(known);
    if (inode == 0) {
      known_.erase(xid);
      return;
    }
    known = Known{-1, inode, Life::unseen};
    if (inotify_.valid()) {
      std::string events = root_.path + "/" + std::to_string(xid) + "/cgroup.events";
      known.watch = inotify_add_watch(inotify_.get(), events.c_str(), IN_MODIFY);
      if (known.watch >= 0) xid_of_watch_[known.watch] = xid;
    }
    changed = false;
  }
  int populated = cgroupkit::populated(context.get());
  if (populated == 1) {
    known.life = Life::entered;
  } else if (populated == 0 && (known.life == Life::entered || (changed && known.life == Life::unseen))) {
    end(xid);
  }
}

// The context's directory holds processes now.
void CgroupContexts::note_live(std::uint32_t xid, int context) {
  auto it = known_.find(xid);
  if (it != known_.end() && it->second.inode == inode_of(context)) {
    it->second.life = Life::entered;
    return;
  }
  refresh(xid, false);
}

// Everything the inotify descriptor holds, in the order it came.
void CgroupContexts::read_events() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        rescan();
      } else if (event->wd == root_watch_ && event->len > 0) {
        std::string path = root_.hierarchy + "/" + event->name;
        if (std::optional<std::uint32_t> xid = cgroupkit::xid_of_path(root_.hierarchy, path)) refresh(*xid, false);
      } else if (event->wd == root_watch_ && (event->mask & IN_IGNORED)) {
        root_watch_ = -1;  // the root went; make() watches the next one
      } else if (auto it = xid_of_watch_.find(event->wd); it != xid_of_watch_.end()) {
        std::uint32_t xid = it->second;
        if (event->mask & IN_IGNORED) {
          xid_of_watch_.erase(it);
          if (auto known = known_.find(xid); known != known_.end() && known->second.watch == event->wd)
            known->second.watch = -1;
        } else {
          // A change of a directory replaced since says nothing of the new one.
          auto known = known_.find(xid);
          refresh(xid, known != known_.end() && known->second.watch == event->wd);
        }
      }
    }
  }
}

// At the start, a directory that holds no process is a context that ended
// while no ctxsim ran on the root, or one whose maker was killed making it:
// it goes, under the root's lock, so that no context being made is taken
// for one (cgroupkit::remove_context refuses one entered meanwhile).
void CgroupContexts::remove_left_ended() {
  std::vector<std::uint32_t> left;
  for (const auto& [xid, known] : known_)
    if (known.life == Life::unseen) left.push_back(xid);
  if (left.empty()) return;
  RootLock lock(root_);
  if (!lock.held()) return;
  for (std::uint32_t xid : left) remove_reported(root_, xid);
}

}  // namespace ctxsim
