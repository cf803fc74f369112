// SPDX-License-Identifier: ISC
// ctxsim_abuse_probe ABUSE ... CALLS: run under ctxsim, sets up a guest's
// abuse, then makes CALLS host calls (get_task_xid, as ctxsim_caller does)
// and prints their median in nanoseconds. It checks that the abuse still
// holds when the last call has been answered, then ends it and leaves
// nothing behind. Last, it sends the word that stops the minimal responder
// (ctxsim_floor --hold, for the waits).
//   idle CALLS: no abuse, the figures' reference.
//   stalled STALLFS MOUNT CALLS: a child's signal_ctx record lies on the page
//     of the stalling file server STALLFS, mounted at MOUNT (made here), so
//     ctxsim's read of it is held in the kernel.
//   waits COUNT CALLS: COUNT children each wait for context 42, which never
//     ends (ctxsim --context 42,ends=never), all blocked in the call before
//     the clock starts.
//   frozen STALLFS MOUNT CONTEXT_DIR XID CALLS: a child moved into context
//     XID (cgroup backend, whose directory is CONTEXT_DIR) reads the stalled
//     page, so the context cannot freeze; another child's signal_ctx(XID,
//     SIGHUP) is held while ctxsim waits for the freeze.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/ctxsim/timed_calls.h"

namespace {

using ctxsim_bench::kContextCall;

constexpr std::uint32_t kMigrate = 0x0b010001;
constexpr std::uint32_t kSignalContext = 0x0c010000;
constexpr std::uint32_t kWaitExit = 0x30630000;
constexpr std::uint32_t kNeverEnds = 42;
constexpr std::uint32_t kDone = 0xffffffff;
// How long a setup step may take; only a fault reaches it.
constexpr int kPatienceMs = 20000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ctxsim_abuse_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void sleep_ms(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Waits, polling every 0.1 ms, until `holds` does; false after kPatienceMs.
bool eventually(const std::function<bool()>& holds) {
  for (int tries = 0; tries < kPatienceMs * 10; ++tries) {
    if (holds()) return true;
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// The start of a small file: /proc/PID/syscall, cgroup.freeze.
std::string head_of(const std::string& path) {
  char text[128] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

// Whether process `pid` is blocked in the context call `command`.
bool in_call(pid_t pid, std::uint32_t command) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%ld 0x%x ", kContextCall, command);
  return head_of("/proc/" + std::to_string(pid) + "/syscall").starts_with(prefix);
}

// A child that dies with this process and runs `body` to its end.
pid_t start_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(body());
  }
  return pid;
}

void kill_and_reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The stalling file server, spoken to through its standard input and output.
struct StallFs {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string mount;
  std::string page() const { return mount + "/page"; }
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

StallFs start_stallfs(const std::string& program, const std::string& mount) {
  StallFs fs;
  fs.mount = mount;
  if (mkdir(mount.c_str(), 0755) != 0) fail("mkdir " + mount);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  fs.pid = fork();
  if (fs.pid < 0) fail("fork");
  if (fs.pid == 0) {
    // SIGTERM releases the stall and unmounts: a probe that dies leaves no mount.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), mount.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fs.input = in[1];
  fs.output = out[0];
  if (read_line(fs.output) != "ready") fail("the stalling file server did not start");
  return fs;
}

void await_stalled(const StallFs& fs) {
  if (read_line(fs.output) != "stalled") fail("the stalling file server held no read");
}

// Releases the page; the server unmounts lazily. A reader it holds cannot
// be killed before: a read the server has taken waits for its answer. Told
// by SIGTERM: the children forked since hold its input open too.
void release_stallfs(const StallFs& fs) { kill(fs.pid, SIGTERM); }

// Waits for the released server, which ends once the last user of the file
// system has let go of it.
void stop_stallfs(StallFs& fs) {
  close(fs.input);
  int status = 0;
  while (waitpid(fs.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(fs.output);
  if (rmdir(fs.mount.c_str()) != 0) fail("rmdir " + fs.mount);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EPROTO;
    fail("the stalling file server failed");
  }
}

double measured(long calls) {
  double median = ctxsim_bench::median_call_ns(ctxsim_bench::kGetTaskXid, calls);
  if (median < 0) fail("get_task_xid");
  return median;
}

// A signal_ctx whose record is on the stalled page: ctxsim's read of it
// is held until the page comes.
double stalled(const std::string& program, const std::string& mount, long calls) {
  StallFs fs = start_stallfs(program, mount);
  pid_t guest = start_child([&fs] {
    int fd = open(fs.page().c_str(), O_RDONLY | O_CLOEXEC);
    void* page = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return 1;
    syscall(kContextCall, kSignalContext, kNeverEnds, page);
    return 0;
  });
  await_stalled(fs);
  double median = measured(calls);
  if (!in_call(guest, kSignalContext)) {
    errno = EPROTO;
    fail("the stalled call ended before the measurement did");
  }
  release_stallfs(fs);
  kill_and_reap({guest});
  stop_stallfs(fs);
  return median;
}

// Waits for context 42, retried when ctxsim had too many records under
// way to take it.
int wait_for_context() {
  std::int32_t record[2] = {0, 0};
  while (syscall(kContextCall, kWaitExit, kNeverEnds, record) != 0)
    if (errno != EAGAIN && errno != EINTR) return 1;
  return 0;
}

double waits(long count, long calls) {
  std::vector<pid_t> waiters;
  waiters.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) waiters.push_back(start_child(wait_for_context));
  // Once blocked in its call, a waiter stays so: each is checked until it is.
  std::size_t blocked = 0;
  if (!eventually([&] {
        while (blocked < waiters.size() && in_call(waiters[blocked], kWaitExit)) ++blocked;
        return blocked == waiters.size();
      }))
    fail("the waiters did not all block in their calls");
  // ctxsim takes calls in the order they were made: once this one is
  // answered, every wait has been received; their records, read on threads
  // of ctxsim's, are in a moment later.
  if (ctxsim_bench::median_call_ns(ctxsim_bench::kGetTaskXid, 1) < 0) fail("get_task_xid");
  sleep_ms(50);
  double median = measured(calls);
  for (pid_t pid : waiters)
    if (!in_call(pid, kWaitExit)) {
      errno = EPROTO;
      fail("a wait ended before the measurement did");
    }
  kill_and_reap(waiters);
  return median;
}

// A process of context XID held in the kernel on the stalled page, and a
// signal for the whole context waiting for a freeze that cannot come.
double frozen(const std::string& program, const std::string& mount, const std::string& context_dir,
              std::uint32_t xid, long calls) {
  StallFs fs = start_stallfs(program, mount);
  pid_t guest = start_child([&fs, xid] {
    std::uint64_t flags = 0;
    if (syscall(kContextCall, kMigrate, xid, &flags) != 0) return 1;
    int fd = open(fs.page().c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    return fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : 1;
  });
  await_stalled(fs);
  pid_t signaller = start_child([xid] {
    std::int32_t record[2] = {0, SIGHUP};
    return syscall(kContextCall, kSignalContext, xid, record) == 0 ? 0 : 1;
  });
  const std::string freeze = context_dir + "/cgroup.freeze";
  if (!eventually([&] { return in_call(signaller, kSignalContext) && head_of(freeze).starts_with("1"); }))
    fail("the signal did not start the context's freeze");
  double median = measured(calls);
  if (!in_call(signaller, kSignalContext)) {
    errno = EPROTO;
    fail("the signal was answered before the measurement ended");
  }
  release_stallfs(fs);
  kill_and_reap({signaller, guest});
  stop_stallfs(fs);
  return median;
}

long positive(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value < 1) {
    std::fprintf(stderr, "ctxsim_abuse_probe: %s is not a positive number\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string abuse = argc > 1 ? argv[1] : "";
  double median = -1;
  if (abuse == "idle" && argc == 3) {
    median = measured(positive(argv[2]));
  } else if (abuse == "stalled" && argc == 5) {
    median = stalled(argv[2], argv[3], positive(argv[4]));
  } else if (abuse == "waits" && argc == 4) {
    median = waits(positive(argv[2]), positive(argv[3]));
  } else if (abuse == "frozen" && argc == 7) {
    median = frozen(argv[2], argv[3], argv[4], static_cast<std::uint32_t>(positive(argv[5])), positive(argv[6]));
  } else {
    std::fprintf(stderr,
                 "usage: ctxsim_abuse_probe idle CALLS | stalled STALLFS MOUNT CALLS | waits COUNT CALLS |"
                 " frozen STALLFS MOUNT CONTEXT_DIR XID CALLS\n");
    return 2;
  }
  syscall(kContextCall, kDone, 0, nullptr);
  std::printf("%.0f\n", median);
  return 0;
}
