// SPDX-License-Identifier: ISC
// ctxsim_cgroup_probe wait|kill ctxsim|bare ROOT XID [PROCESSES]: one
// measurement of a figure of ctxsim's cgroup backend, printed in
// nanoseconds. Context XID is the cgroup directory ROOT/XID.
//   wait: a thread waits for the context's end while its one process is
//     told to exit (a pipe write): from the write until the wait returns.
//   kill: the context holds PROCESSES processes, all killed at once: from
//     just before the kill until the directory's cgroup.events, read here,
//     shows "populated 0".
// "ctxsim" runs under `ctxsim --backend cgroup --cgroup-root ROOT`: the
// context is made by its first process migrating itself, the wait is the
// context call wait_exit, the kill is signal_ctx; ctxsim removes the
// directory. "bare" does the same on cgroupfs itself: it makes the
// directory, moves the first process in, polls cgroup.events, writes
// cgroup.kill, and removes the directory again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "bench/figure_row.h"
#include "cgroupkit/cgroup.h"
#include "runtime/owned_fd.h"

namespace {

using quarnkit::OwnedFd;
namespace cgroup = cgroupkit;

constexpr long kContextCall = 236;
constexpr std::uint32_t kVersionQuery = 0x00000000;
constexpr std::uint32_t kMigrate = 0x0b010001;
constexpr std::uint32_t kSignalContext = 0x0c010000;
constexpr std::uint32_t kWaitExit = 0x30630000;
// The kernel sends a cgroup.events change at most every 10 ms, later ones
// delayed to the next slot: the measured change comes this long after the
// last change of the setup, so the figure is the wake, not the delay.
constexpr int kSettleMs = 40;
// How long a thread may take to block in its call; only a fault reaches it.
constexpr int kBlockPatienceMs = 10000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ctxsim_cgroup_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void sleep_ms(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

struct Pipe {
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    read_end = OwnedFd(ends[0]);
    write_end = OwnedFd(ends[1]);
  }
  OwnedFd read_end, write_end;
};

void send_byte(int fd, char byte) {
  while (write(fd, &byte, 1) != 1)
    if (errno != EINTR) fail("write to a pipe");
}

// One byte, or 0 at the pipe's end.
char take_byte(int fd) {
  char byte = 0;
  ssize_t n;
  while ((n = read(fd, &byte, 1)) < 0)
    if (errno != EINTR) fail("read from a pipe");
  return n == 1 ? byte : 0;
}

// The context's first process, and the others it starts once it is in.
struct Guest {
  bool self_migrates = false;  // under ctxsim; else it is moved in from here
  std::uint32_t xid = 0;
  int others = 0;
  Pipe placed, ready, go;
};

[[noreturn]] void guest_main(Guest& guest) {
  if (guest.self_migrates) {
    std::uint64_t flags = 0;
    if (syscall(kContextCall, kMigrate, guest.xid, &flags) != 0) fail("ctx_migrate");
  } else if (take_byte(guest.placed.read_end.get()) != 'p') {
    _exit(1);
  }
  for (int i = 0; i < guest.others; ++i) {
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0)
      for (;;) pause();
  }
  send_byte(guest.ready.write_end.get(), 'r');
  _exit(take_byte(guest.go.read_end.get()) == 'g' ? 0 : 1);
}

// Starts the guest; returns once all its processes are in the context.
pid_t start_guest(Guest& guest, int context) {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    guest.ready.read_end.reset();
    guest.placed.write_end.reset();
    guest.go.write_end.reset();
    guest_main(guest);
  }
  // A guest that fails closes its end, and the read below sees it.
  guest.ready.write_end.reset();
  guest.placed.read_end.reset();
  guest.go.read_end.reset();
  if (!guest.self_migrates) {
    if (cgroup::move_process(context, pid) != 0) fail("moving the guest in");
    send_byte(guest.placed.write_end.get(), 'p');
  }
  if (take_byte(guest.ready.read_end.get()) != 'r') {
    errno = EPIPE;
    fail("the guest did not start");
  }
  return pid;
}

// The setup's last cgroup.events change is well past before the clock starts.
void settle(int context) {
  if (cgroup::populated(context) != 1) fail("the context is not populated");
  sleep_ms(kSettleMs);
}

// Reads through the polled descriptor after every wake until the context
// is empty: the kernel signals changes, the text says how things stand.
void wait_unpopulated(int events) {
  for (;;) {
    int state = cgroup::read_populated(events);
    // A directory removed meanwhile (ctxsim removes an ended context's at
    // once) was empty.
    if (state < 0 && errno == ENODEV) return;
    if (state < 0) fail("reading cgroup.events");
    if (state == 0) return;
    pollfd entry{events, POLLPRI, 0};
    if (ppoll(&entry, 1, nullptr, nullptr) < 0 && errno != EINTR) fail("ppoll");
  }
}

// Waits until thread `tid` is blocked in the system call that
// /proc/self/task/TID/syscall begins with `prefix`.
void wait_blocked(pid_t tid, const std::string& prefix) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int waited = 0; waited < kBlockPatienceMs * 10; ++waited) {
    OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[128] = {};
    if (!fd.valid() || read(fd.get(), text, sizeof text - 1) < 0) fail("reading " + path);
    if (std::strncmp(text, prefix.c_str(), prefix.size()) == 0) return;
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  errno = ETIMEDOUT;
  fail("the waiting thread did not block in its call");
}

struct Probe {
  bool under_ctxsim = false;
  std::string root;
  std::uint32_t xid = 0;
  std::string dir() const { return root + "/" + std::to_string(xid); }
};

// The context's directory: made here for the bare run, else found where
// ctxsim made it once the guest is in.
OwnedFd open_directory(const Probe& probe) {
  if (!probe.under_ctxsim && mkdir(probe.dir().c_str(), 0755) != 0) fail("mkdir " + probe.dir());
  return OwnedFd(open(probe.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The bare run removes what it made; ctxsim removes its own.
void remove_directory(const Probe& probe) {
  if (!probe.under_ctxsim && rmdir(probe.dir().c_str()) != 0) fail("rmdir " + probe.dir());
}

// The waiting thread: its id once it runs, and when its wait returned.
struct Waiter {
  std::atomic<pid_t> tid{0};
  double returned = 0;
  long result = 0;
};

void wait_for_end(const Probe& probe, int events, Waiter& waiter) {
  waiter.tid = gettid();
  if (probe.under_ctxsim) {
    std::int32_t record[2] = {0, 0};
    waiter.result = syscall(kContextCall, kWaitExit, probe.xid, record);
  } else {
    wait_unpopulated(events);
  }
  waiter.returned = bench::seconds_now();
}

// The wait is held before the clock starts: under ctxsim a call from this
// thread is answered after the waiter's, which came first, was taken.
void hold_wait(const Probe& probe, const Waiter& waiter) {
  while (waiter.tid == 0) std::this_thread::yield();
  if (!probe.under_ctxsim) {
    wait_blocked(waiter.tid, std::to_string(SYS_ppoll) + " ");
    return;
  }
  char word[16];
  std::snprintf(word, sizeof word, "0x%x", kWaitExit);
  wait_blocked(waiter.tid, std::to_string(kContextCall) + " " + word + " ");
  if (syscall(kContextCall, kVersionQuery, 0, nullptr) < 0) fail("version query");
}

double measure_wait(const Probe& probe) {
  Guest guest;
  guest.self_migrates = probe.under_ctxsim;
  guest.xid = probe.xid;
  OwnedFd context = probe.under_ctxsim ? OwnedFd() : open_directory(probe);
  pid_t pid = start_guest(guest, context.get());
  if (probe.under_ctxsim) context = open_directory(probe);
  if (!context.valid()) fail("opening " + probe.dir());
  OwnedFd events(probe.under_ctxsim ? -1 : cgroup::open_events(context.get()));
  if (!probe.under_ctxsim && !events.valid()) fail("opening cgroup.events");

  Waiter waiter;
  std::thread thread(wait_for_end, std::cref(probe), events.get(), std::ref(waiter));
  hold_wait(probe, waiter);
  settle(context.get());
  double start = bench::seconds_now();
  send_byte(guest.go.write_end.get(), 'g');
  thread.join();
  if (waiter.result != 0) fail("wait_exit");
  waitpid(pid, nullptr, 0);
  context.reset();
  remove_directory(probe);
  return waiter.returned - start;
}

double measure_kill(const Probe& probe, int processes) {
  Guest guest;
  guest.self_migrates = probe.under_ctxsim;
  guest.xid = probe.xid;
  guest.others = processes - 1;
  OwnedFd context = probe.under_ctxsim ? OwnedFd() : open_directory(probe);
  start_guest(guest, context.get());
  if (probe.under_ctxsim) context = open_directory(probe);
  if (!context.valid()) fail("opening " + probe.dir());
  std::vector<pid_t> listed;
  if (cgroup::processes(context.get(), listed) < 0) fail("listing " + probe.dir());
  if (listed.size() != static_cast<std::size_t>(processes)) {
    errno = EPROTO;
    fail("the context does not hold " + std::to_string(processes) + " processes");
  }
  settle(context.get());
  OwnedFd events(cgroup::open_events(context.get()));
  if (!events.valid()) fail("opening cgroup.events");

  double start = bench::seconds_now();
  if (probe.under_ctxsim) {
    std::int32_t record[2] = {0, SIGKILL};
    if (syscall(kContextCall, kSignalContext, probe.xid, record) != 0) fail("signal_ctx");
  } else if (cgroup::kill_all(context.get()) != 0) {
    fail("cgroup.kill");
  }
  wait_unpopulated(events.get());
  double took = bench::seconds_now() - start;
  // Orphans come here (a subreaper) to be reaped.
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  events.reset();
  context.reset();
  remove_directory(probe);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string figure = argc >= 5 ? argv[1] : "", side = argc >= 5 ? argv[2] : "";
  const bool wait = figure == "wait" && argc == 5, kill = figure == "kill" && argc == 6;
  if ((!wait && !kill) || (side != "ctxsim" && side != "bare")) {
    std::fprintf(stderr, "usage: ctxsim_cgroup_probe wait|kill ctxsim|bare ROOT XID [PROCESSES]\n");
    return 2;
  }
  Probe probe{side == "ctxsim", argv[3], static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))};
  int processes = kill ? std::atoi(argv[5]) : 1;
  if (probe.xid < 2 || processes < 1) {
    std::fprintf(stderr, "ctxsim_cgroup_probe: XID must be above 1 and PROCESSES positive\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  double took = wait ? measure_wait(probe) : measure_kill(probe, processes);
  std::printf("%.0f\n", took * 1e9);
  return 0;
}
