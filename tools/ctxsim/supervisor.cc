// The supervising side of ctxsim.
//
// The command runs under a seccomp filter that hands three system calls to
// this process through a user-notification listener: the context call, which
// is answered from the scenario, and exit/exit_group, which are let through
// unchanged but tell us, while the exiting process still has its children,
// which context those children inherited. That keeps the context of a
// process exact even when its parent forks and exits at once (a keeper that
// leaves a child behind), which no amount of polling /proc could promise.
//
// A trapped exit fails with ENOSYS once no listener exists, so the listener
// must outlive every process of the tree: when the command has exited but
// processes it left behind are still running, ctxsim returns the command's
// status at once and a detached copy of it serves the rest of the tree until
// the last of it is gone.
#include "tools/ctxsim/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace ctxsim {
namespace {

using quarnkit::Label;

// The signals ctxsim passes on to the command instead of dying of them,
// which would leave the tree without its listener.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

sigset_t forwarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kForwardedSignals) sigaddset(&set, signal);
  return set;
}

// How often pending waiters are checked for having been interrupted.
constexpr int kWaiterSweepMs = 20;
// Upper bound of a parent chain walked through /proc.
constexpr int kMaxChainDepth = 4096;

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// False, with errno set, when not all of the text could be written.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void complain(std::string_view text) { write_all(2, "ctxsim: " + std::string(text) + "\n"); }

// ---- /proc ---------------------------------------------------------------

bool read_small_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;
  }
  close(fd);
  return true;
}

struct StatInfo {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;
};

// Fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: state (3), ppid (4), ... starttime (22).
std::optional<StatInfo> read_stat(pid_t pid) {
  std::string text;
  if (pid <= 0 || !read_small_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close_paren + 1);
  while (!rest.empty() && fields.size() < 20) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20) return std::nullopt;
  StatInfo info;
  std::optional<std::uint64_t> ppid = parse_number(fields[1], INT_MAX);
  std::optional<std::uint64_t> start = parse_number(fields[19], UINT64_MAX);
  if (!ppid || !start) return std::nullopt;
  info.ppid = static_cast<pid_t>(*ppid);
  info.start_time = *start;
  return info;
}

// The process (thread group) a thread id belongs to, or -1 when it is gone.
pid_t tgid_of(pid_t tid) {
  std::string text;
  if (tid <= 0 || !read_small_file("/proc/" + std::to_string(tid) + "/status", text)) return -1;
  std::size_t at = text.find("\nTgid:");
  if (at == std::string::npos) return -1;
  std::size_t start = text.find_first_of("0123456789", at);
  std::size_t end = text.find('\n', at + 1);
  if (start == std::string::npos || start > end) return -1;
  std::optional<std::uint64_t> tgid = parse_number(std::string_view(text).substr(start, end - start), INT_MAX);
  return tgid ? static_cast<pid_t>(*tgid) : -1;
}

// The children of every thread of a process.
std::vector<pid_t> children_of(pid_t tgid) {
  std::vector<pid_t> children;
  std::string base = "/proc/" + std::to_string(tgid) + "/task/";
  std::string tasks;
  // Most processes have one thread, whose id is the process id; listing the
  // task directory is only needed for the others.
  std::vector<std::string> tids;
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tids.emplace_back(entry->d_name);
    closedir(dir);
  }
  for (const std::string& tid : tids) {
    std::string text;
    if (!read_small_file(base + tid + "/children", text)) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      std::optional<std::uint64_t> pid = parse_number(rest.substr(0, end), INT_MAX);
      if (pid) children.push_back(static_cast<pid_t>(*pid));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  return children;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// ---- The command's side of the fork -----------------------------------------

// What the child sends the supervisor before it starts the command, one
// message each, then the listener: an entry it made on the way to a mount
// point (the directory that holds it, and its kind and name; the directory's
// descriptor finds the entry again even when a later bind hides its path),
// and each mount point, locked (see lock_mount_point).
constexpr char kMadeDirectory = 'd';
constexpr char kMadeFile = 'f';
constexpr char kMountPointMade = 'M';
constexpr char kMountPointFound = 'm';
constexpr std::string_view kListenerMark = "l";
// Rounds of making and locking a mount point that another ctxsim removes
// at the same time.
constexpr int kMountPointRounds = 100;

bool send_fd(int socket, int fd, std::string_view data);

void send_or_die(int socket, int fd, std::string_view data) {
  quarnkit::die_on_error(!send_fd(socket, fd, data), "sendmsg()");
}

// Makes a missing mount point with its missing parents, a directory or an
// empty file, and reports each entry made. Repeated and trailing slashes
// name the same entries. Returns 1 when it made the mount point itself, 0
// when that was there already, or -1 with errno and the failed step in
// `op` and `where`.
int make_mount_point(const std::string& path, bool directory, int socket, const char*& op, std::string& where) {
  op = "open";
  where = "/";
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  bool made_it = false;
  for (std::size_t end = 0;;) {
    std::size_t start = path.find_first_not_of('/', end);
    if (start == std::string::npos) break;
    end = std::min(path.find('/', start), path.size());
    bool last = path.find_first_not_of('/', end) == std::string::npos;
    bool file = last && !directory;
    std::string name = path.substr(start, end - start);
    where = path.substr(0, end);
    op = file ? "open" : "mkdir";
    int made = file ? openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                    : mkdirat(dir, name.c_str(), 0755);
    if (made < 0 && errno != EEXIST) break;
    if (made >= 0) {
      if (file) close(made);
      send_or_die(socket, dir, (file ? kMadeFile : kMadeDirectory) + name);
      made_it = last;
    }
    if (last) {
      close(dir);
      return made_it;
    }
    op = "open";
    int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    close(dir);
    dir = next;
  }
  int error = errno;
  close(dir);
  errno = error;
  return -1;
}

// A ctxsim that made a mount point removes it when its run ends, but
// another ctxsim may bind over the same path meanwhile (tests do, side by
// side): each holds a shared lock on its mount points while it runs, and
// removal takes an exclusive one. Returns false when the mount point was
// removed before the lock was held.
bool lock_mount_point(const std::string& path, bool made, int socket) {
  struct stat named{};
  // Only what ctxsim makes can be removed; nothing else is opened.
  if (stat(path.c_str(), &named) != 0) return errno != ENOENT;
  if (!S_ISDIR(named.st_mode) && !S_ISREG(named.st_mode)) return true;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  struct stat held{};
  bool same = fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (same) send_or_die(socket, fd, std::string(1, made ? kMountPointMade : kMountPointFound));
  close(fd);
  return same;
}

// A private mount namespace with the scenario's bind mounts, made in order,
// so a mount point may lie inside an earlier bind.
void set_up_binds(const std::vector<Bind>& binds, int socket) {
  quarnkit::die_on_error(unshare(CLONE_NEWNS) != 0, "unshare()");
  // Private propagation, or the binds would show on the host after all.
  quarnkit::die_on_error(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0,
                         Label::quoted("mount", "/"));
  for (const Bind& bind : binds) {
    struct stat source{};
    quarnkit::die_on_error(stat(bind.source.c_str(), &source) != 0, Label::quoted("stat", bind.source));
    for (int round = 1;; ++round) {
      int made = 0;
      struct stat target{};
      if (lstat(bind.target.c_str(), &target) != 0 && errno == ENOENT) {
        const char* op = nullptr;
        std::string where;
        made = make_mount_point(bind.target, S_ISDIR(source.st_mode), socket, op, where);
        // ENOENT: a parent was removed while we went through it.
        if (made < 0 && (errno != ENOENT || round == kMountPointRounds))
          quarnkit::die_with_report(Label::quoted(op, where));
      }
      if (made >= 0 && lock_mount_point(bind.target, made == 1, socket)) break;
      if (round == kMountPointRounds) {
        errno = ENOENT;
        quarnkit::die_with_report(Label::quoted("open", bind.target));
      }
    }
    quarnkit::die_on_error(
        mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0,
        Label::quoted("mount", bind.source, bind.target));
  }
}

// Context calls and exits go to the listener; everything else passes. Calls
// of other architectures (int 0x80 from a 32-bit program) use other numbers
// and pass untouched.
int install_filter() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kContextSyscall, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  quarnkit::die_on_error(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0, "prctl()");
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
  quarnkit::die_on_error(listener < 0, "seccomp()");
  return listener;
}

bool send_fd(int socket, int fd, std::string_view data) {
  iovec bytes{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One message of send_fd: the descriptor, and its bytes in `data`.
int receive_fd(int socket, std::string& data) {
  char buffer[NAME_MAX + 2];
  iovec bytes{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  data.assign(buffer, static_cast<std::size_t>(n));
  return fd;
}

[[noreturn]] void run_command(const Scenario& scenario, char* const* command, int socket) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!scenario.binds.empty()) set_up_binds(scenario.binds, socket);
  int listener = install_filter();
  quarnkit::die_on_error(!send_fd(socket, listener, kListenerMark), "sendmsg()");
  close(listener);
  close(socket);
  execvp(command[0], command);
  int error = errno;
  quarnkit::write_str(2, "ctxsim: ");
  errno = error;
  quarnkit::report_error(Label(command[0]));
  _exit(error == ENOENT ? kNotFound : kCannotExecute);
}

// ---- The supervisor ---------------------------------------------------------

// What the child reported before its listener: entries it made and locked
// mount points (see lock_mount_point), in the order they came.
struct MadeEntry {
  int fd = -1;  // the directory that holds the entry, or the mount point
  char kind = kMadeDirectory;
  std::string name;
};

// Takes the child's reports, then its listener; -1 when the child ended
// before sending it.
int receive_listener(int socket, std::vector<MadeEntry>& made) {
  for (;;) {
    std::string data;
    int fd = receive_fd(socket, data);
    if (fd < 0 || data == kListenerMark) return fd;
    made.push_back(MadeEntry{fd, data.front(), data.substr(1)});
  }
}

// Removes the made entries, the deepest first, once the command's tree is
// gone and with it our own use of them. Only what is still empty goes: a
// directory with something in it, or a file that was written, stays. A
// mount point another ctxsim still uses is waited for, or, unless `wait`,
// left with the rest of `made` and false returned.
bool remove_made(std::vector<MadeEntry>& made, bool wait) {
  // Our shared locks would only hold up other ctxsims' removals.
  std::erase_if(made, [](const MadeEntry& entry) {
    if (entry.kind != kMountPointFound) return false;
    close(entry.fd);
    return true;
  });
  int held = -1;
  for (; !made.empty(); made.pop_back()) {
    const MadeEntry& entry = made.back();
    if (entry.kind == kMountPointMade) {
      if (held >= 0) close(held);
      int result;
      while ((result = flock(entry.fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
      }
      if (result != 0) {
        if (held >= 0) close(held);
        return false;
      }
      held = entry.fd;
      continue;
    }
    if (entry.kind == kMadeDirectory) {
      unlinkat(entry.fd, entry.name.c_str(), AT_REMOVEDIR);
    } else {
      struct stat st{};
      if (fstatat(entry.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == 0)
        unlinkat(entry.fd, entry.name.c_str(), 0);
    }
    close(entry.fd);
  }
  if (held >= 0) close(held);
  return true;
}

// Removes the made entries now, or, when another ctxsim still uses one of
// them, leaves a detached process that waits for it and removes the rest.
void remove_made_soon(std::vector<MadeEntry>& made) {
  if (remove_made(made, false) || fork() != 0) return;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  remove_made(made, true);
  _exit(0);
}

struct Process {
  int pidfd = -1;
  std::uint32_t xid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
  std::uint64_t sequence = 0;    // order of becoming known, for equal ticks
};

struct Context {
  ContextSpec decl;
  bool had_process = false;  // ends=empty waits for a first process
  bool ended = false;
};

struct Waiter {
  std::uint64_t id;
  std::uint32_t xid;
  std::string line;  // the log line up to its result
};

struct Answer {
  std::int64_t value = 0;
  int error = 0;
  bool pending = false;
};

class Supervisor {
 public:
  Supervisor(const Scenario& scenario, int listener, int log_fd, std::int64_t start_ms)
      : scenario_(scenario), failures_(scenario.failures), listener_(listener), log_fd_(log_fd),
        start_ms_(start_ms) {
    for (std::uint32_t xid : {0u, 1u}) contexts_[xid].decl = ContextSpec{xid, "", Ending::never, 0, 0};
    for (const ContextSpec& decl : scenario.contexts) contexts_[decl.xid] = Context{decl, false, false};
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
      notif_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
      resp_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    }
  }

  // Serves until the command (`child`) has exited; returns its wait status
  // and whether processes of the tree are left.
  int serve_command(pid_t child, bool& tree_left) {
    child_ = child;
    ensure_context(scenario_.start_xid);
    add_process(child, scenario_.start_xid);
    int child_pidfd = pidfd_open(child);
    int signals = signal_fd();
    for (;;) {
      std::vector<pollfd> polls = {{child_pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
      int status = -1;
      step(polls);
      if (polls[1].revents & POLLIN) forward_signal(signals);
      if (polls[0].revents & POLLIN) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        process_exits();
        tree_left = !listener_hung_up();
        if (!tree_left) finish_waiters();
        return status;
      }
    }
  }

  bool log_failed() const { return log_failed_; }

  // Serves what the command left behind, until none of it is left.
  void serve_rest() {
    for (;;) {
      std::vector<pollfd> polls;
      if (!step(polls)) {
        finish_waiters();
        return;
      }
    }
  }

 private:
  const Scenario& scenario_;
  std::vector<FailRule> failures_;  // counts run down as failures fire
  int listener_;
  int log_fd_;
  std::int64_t start_ms_;
  pid_t child_ = -1;
  bool hung_up_ = false;
  bool log_failed_ = false;
  std::size_t notif_size_ = sizeof(seccomp_notif);
  std::size_t resp_size_ = sizeof(seccomp_notif_resp);
  std::map<std::uint32_t, Context> contexts_;
  std::map<pid_t, Process> processes_;  // processes whose context is recorded
  std::uint64_t known_ = 0;
  std::vector<Waiter> waiters_;

  // ---- The loop -----------------------------------------------------------

  static int signal_fd() {
    sigset_t set = forwarded_signals();
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }

  // The forwarded signals go on to the command: ctxsim must outlive its tree.
  void forward_signal(int signals) {
    signalfd_siginfo info{};
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      kill(child_, static_cast<int>(info.ssi_signo));
  }

  // One round: waits for the listener, the processes' exits, the timers and
  // the extra descriptors in `polls` (their revents are filled in). Returns
  // false once the listener reports that no process uses the filter.
  bool step(std::vector<pollfd>& polls) {
    std::size_t extra = polls.size();
    // A listener without users stays readable for hang-up; polling it again
    // would spin.
    polls.push_back({hung_up_ ? -1 : listener_, POLLIN, 0});
    std::vector<pid_t> watched;
    for (const auto& [pid, process] : processes_) {
      polls.push_back({process.pidfd, POLLIN, 0});
      watched.push_back(pid);
    }
    int timeout = next_timeout();
    int ready = poll(polls.data(), polls.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      complain("poll(): " + std::string(std::strerror(errno)));
      _exit(kOwnError);
    }
    if (ready > 0) {
      for (std::size_t i = 0; i < watched.size(); ++i)
        if (polls[extra + 1 + i].revents != 0) process_exit(watched[i]);
      short listener_events = polls[extra].revents;
      if (listener_events & POLLIN) {
        handle_notification();
      } else if (listener_events & (POLLHUP | POLLERR)) {
        hung_up_ = true;
      }
    }
    end_expired_contexts();
    sweep_waiters();
    polls.resize(extra);
    return !hung_up_;
  }

  bool listener_hung_up() const {
    pollfd p{listener_, POLLIN, 0};
    return hung_up_ || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN));
  }

  int next_timeout() const {
    std::int64_t timeout = waiters_.empty() ? -1 : kWaiterSweepMs;
    std::int64_t now = now_ms();
    for (const auto& [xid, context] : contexts_) {
      if (context.ended || context.decl.ends != Ending::after) continue;
      std::int64_t left = std::max<std::int64_t>(0, start_ms_ + static_cast<std::int64_t>(context.decl.after_ms) - now);
      if (timeout < 0 || left < timeout) timeout = left;
    }
    return static_cast<int>(std::min<std::int64_t>(timeout, INT_MAX));
  }

  // ---- Processes and contexts -----------------------------------------------

  Context& ensure_context(std::uint32_t xid) {
    auto [it, created] = contexts_.try_emplace(xid);
    if (created) it->second.decl.xid = xid;
    return it->second;
  }

  const Context* live_context(std::uint32_t xid) const {
    auto it = contexts_.find(xid);
    if (it == contexts_.end() || it->second.ended) return nullptr;
    return &it->second;
  }

  // Records the context of a process, holding a pidfd so its exit is seen
  // and its pid never confused with a later process of the same number.
  bool add_process(pid_t pid, std::uint32_t xid) {
    auto it = processes_.find(pid);
    if (it != processes_.end()) {
      it->second.xid = xid;
    } else {
      int pidfd = pidfd_open(pid);
      if (pidfd < 0) return false;
      std::optional<StatInfo> stat = read_stat(pid);
      processes_[pid] = Process{pidfd, xid, stat ? stat->start_time : UINT64_MAX, ++known_};
    }
    ensure_context(xid).had_process = true;
    return true;
  }

  void process_exits() {
    std::vector<pid_t> gone;
    for (const auto& [pid, process] : processes_) {
      pollfd p{process.pidfd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) gone.push_back(pid);
    }
    for (pid_t pid : gone) process_exit(pid);
  }

  void process_exit(pid_t pid) {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    std::uint32_t xid = it->second.xid;
    close(it->second.pidfd);
    processes_.erase(it);
    end_if_empty(xid);
  }

  void end_if_empty(std::uint32_t xid) {
    auto it = contexts_.find(xid);
    if (it == contexts_.end()) return;
    Context& context = it->second;
    if (context.ended || context.decl.ends != Ending::empty || !context.had_process) return;
    for (const auto& [pid, process] : processes_)
      if (process.xid == xid) return;
    end_context(xid);
  }

  void end_expired_contexts() {
    std::int64_t now = now_ms();
    std::vector<std::uint32_t> expired;
    for (const auto& [xid, context] : contexts_)
      if (!context.ended && context.decl.ends == Ending::after &&
          now >= start_ms_ + static_cast<std::int64_t>(context.decl.after_ms))
        expired.push_back(xid);
    for (std::uint32_t xid : expired) end_context(xid);
  }

  void end_context(std::uint32_t xid) {
    Context& context = contexts_[xid];
    context.ended = true;
    std::vector<Waiter> still_waiting;
    for (Waiter& waiter : waiters_) {
      if (waiter.xid != xid) {
        still_waiting.push_back(std::move(waiter));
        continue;
      }
      Answer answer{context.decl.wait_result, 0, false};
      if (!send(waiter.id, answer)) answer.error = EINTR;  // the caller left meanwhile
      log(waiter.line, answer);
    }
    waiters_ = std::move(still_waiting);
  }

  // A waiter that was interrupted by a signal is gone from the kernel's
  // queue (its call already failed with EINTR, or restarts as a new call).
  void sweep_waiters() {
    std::vector<Waiter> still_waiting;
    for (Waiter& waiter : waiters_) {
      if (valid(waiter.id)) {
        still_waiting.push_back(std::move(waiter));
      } else {
        log(waiter.line, Answer{0, EINTR, false});
      }
    }
    waiters_ = std::move(still_waiting);
  }

  // When ctxsim leaves for good, a waiter still queued gets ENOSYS from the
  // kernel (no listener); its log line says so.
  void finish_waiters() {
    sweep_waiters();
    for (const Waiter& waiter : waiters_) log(waiter.line, Answer{0, ENOSYS, false});
    waiters_.clear();
  }

  // The context of a process: recorded, or inherited along its parents.
  // Processes outside the simulated tree are in the host context 0.
  std::optional<std::uint32_t> context_of(pid_t pid) const {
    for (int depth = 0; depth < kMaxChainDepth; ++depth) {
      auto it = processes_.find(pid);
      if (it != processes_.end()) return it->second.xid;
      std::optional<StatInfo> stat = read_stat(pid);
      if (!stat) return depth == 0 ? std::nullopt : std::optional<std::uint32_t>(0);
      if (stat->ppid <= 1) return 0;
      pid = stat->ppid;
    }
    return 0;
  }

  // Records the children of `pid` that have no context of their own yet:
  // they keep `xid`, whatever happens to their parent next.
  void adopt_children(pid_t pid, std::uint32_t xid, bool whole_tree) {
    std::vector<pid_t> pending = {pid};
    while (!pending.empty()) {
      pid_t parent = pending.back();
      pending.pop_back();
      for (pid_t child : children_of(parent)) {
        if (processes_.count(child) != 0) continue;
        if (add_process(child, xid) && whole_tree) pending.push_back(child);
      }
    }
  }

  std::vector<pid_t> members(std::uint32_t xid) {
    std::vector<pid_t> found;
    for (const auto& [pid, process] : processes_)
      if (process.xid == xid) found.push_back(pid);
    for (pid_t pid : found) adopt_children(pid, xid, true);
    found.clear();
    for (const auto& [pid, process] : processes_)
      if (process.xid == xid) found.push_back(pid);
    return found;
  }

  // ---- Notifications ----------------------------------------------------------

  bool valid(std::uint64_t id) const {
    return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  bool send(std::uint64_t id, const Answer& answer, bool carry_on = false) const {
    std::vector<unsigned char> buffer(resp_size_, 0);
    seccomp_notif_resp resp{};
    resp.id = id;
    if (carry_on) {
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (answer.error != 0) {
      resp.error = -answer.error;
    } else {
      resp.val = answer.value;
    }
    std::memcpy(buffer.data(), &resp, sizeof resp);
    while (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, buffer.data()) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // A log that lost a line is reported once, when it happens, and makes
  // ctxsim's own status 125 at the end; the simulation itself goes on.
  void log(std::string line, const Answer& answer) {
    append_log_result(line, answer.value, answer.error);
    if (log_fd_ < 0 || write_all(log_fd_, line) || log_failed_) return;
    log_failed_ = true;
    complain("write(\"" + scenario_.log_path + "\"): " + std::strerror(errno));
  }

  void handle_notification() {
    std::vector<unsigned char> buffer(notif_size_, 0);
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) != 0) return;  // caller gone
    seccomp_notif notif;
    std::memcpy(&notif, buffer.data(), sizeof notif);
    process_exits();
    pid_t tid = static_cast<pid_t>(notif.pid);
    pid_t tgid = tgid_of(tid);
    if (notif.data.nr != kContextSyscall) {
      if (tgid > 0) note_exit(tgid);
      send(notif.id, Answer{}, true);
      return;
    }
    if (tgid <= 0) {
      // The caller cannot be placed: it was killed while we looked, or there
      // is no /proc to read it from. A caller still waiting must get an
      // answer all the same, or it would block for ever.
      if (!valid(notif.id)) return;
      Answer answer{0, ENOSYS, false};
      std::string line = log_line_head(tid, static_cast<std::uint32_t>(notif.data.args[0]),
                                       static_cast<std::uint32_t>(notif.data.args[1]));
      send(notif.id, answer);
      log(std::move(line), answer);
      return;
    }
    handle_call(notif, tid, tgid);
  }

  // A process is about to exit: its children keep their context.
  void note_exit(pid_t tgid) {
    std::optional<std::uint32_t> xid = context_of(tgid);
    if (xid && *xid != 0) adopt_children(tgid, *xid, false);
  }

  // ---- Reading and writing the caller's memory ----------------------------------
  // The caller's pointers are only addresses in its memory: a bad one fails
  // the copy (EFAULT) and harms nobody.

  static bool read_memory(pid_t tid, std::uint64_t address, void* into, std::size_t size) {
    if (address == 0) return false;
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }

  static bool write_memory(pid_t tid, std::uint64_t address, const void* from, std::size_t size) {
    if (address == 0) return false;
    iovec local{const_cast<void*>(from), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }

  // A NUL-terminated path of at most PATH_MAX bytes, read page by page so a
  // string that ends just before an unmapped page is still read. Returns 0
  // or the error the caller gets.
  static int read_path(pid_t tid, std::uint64_t address, std::string& path) {
    constexpr std::uint64_t kPage = 4096;
    path.clear();
    while (path.size() < PATH_MAX) {
      std::size_t chunk = static_cast<std::size_t>(kPage - (address % kPage));
      chunk = std::min<std::size_t>(chunk, PATH_MAX - path.size());
      char piece[kPage];
      if (address + chunk < address || !read_memory(tid, address, piece, chunk)) return EFAULT;
      std::size_t end = std::string_view(piece, chunk).find('\0');
      if (end != std::string_view::npos) {
        path.append(piece, end);
        return 0;
      }
      path.append(piece, chunk);
      address += chunk;
    }
    return ENAMETOOLONG;
  }

  // Reads the argument record of the call and adds its fields to the log
  // line. Returns 0, or the error the call fails with (bad record).
  int read_record(const seccomp_notif& notif, pid_t tid, Op op, std::string& line, std::vector<unsigned char>& record) {
    std::uint32_t command = static_cast<std::uint32_t>(notif.data.args[0]);
    std::uint64_t address = notif.data.args[2];
    std::size_t size = 0;
    switch (op) {
      case Op::get_ctx_name: size = 4; break;
      case Op::set_mapping:
      case Op::unset_mapping: size = 20; break;
      case Op::ctx_migrate: size = command == kMigrateWithRecord ? 8 : 0; break;
      case Op::signal_ctx:
      case Op::wait_exit: size = 8; break;
      case Op::set_cflags: size = 16; break;
      default: break;
    }
    if (size == 0) return 0;
    record.assign(size, 0);
    if (!read_memory(tid, address, record.data(), size)) return EFAULT;
    auto u32 = [&](std::size_t at) {
      std::uint32_t value;
      std::memcpy(&value, record.data() + at, 4);
      return value;
    };
    auto i32 = [&](std::size_t at) { return static_cast<std::int32_t>(u32(at)); };
    auto u64 = [&](std::size_t at) {
      std::uint64_t value;
      std::memcpy(&value, record.data() + at, 8);
      return value;
    };
    switch (op) {
      case Op::get_ctx_name: append_json_field_u(line, "which", u32(0)); break;
      case Op::set_mapping:
      case Op::unset_mapping: {
        std::string paths[2];
        for (int i = 0; i < 2; ++i) {
          line += i == 0 ? ",\"device\":" : ",\"target\":";
          std::uint64_t pointer = u64(static_cast<std::size_t>(i) * 8);
          if (pointer == 0) {
            line += "null";
            continue;
          }
          if (int error = read_path(tid, pointer, paths[i]); error != 0) {
            line += "null";  // unreadable; the call fails with the error
            return error;
          }
          append_json_string(line, paths[i]);
        }
        append_json_field_u(line, "flags", u32(16));
        break;
      }
      case Op::ctx_migrate: append_json_field_u(line, "migrate_flags", u64(0)); break;
      case Op::signal_ctx:
        append_json_field(line, "selector", i32(0));
        append_json_field(line, "signal", i32(4));
        break;
      case Op::wait_exit:
        line += ",\"wait\":[" + std::to_string(i32(0)) + "," + std::to_string(i32(4)) + "]";
        break;
      case Op::set_cflags:
        append_json_field_u(line, "values", u64(0));
        append_json_field_u(line, "mask", u64(8));
        break;
      default: break;
    }
    return 0;
  }

  int injected_failure(std::uint32_t command, Op op) {
    for (FailRule& rule : failures_) {
      bool matches = rule.op ? *rule.op == op : rule.command == command;
      if (!matches) continue;
      if (rule.count) {
        if (*rule.count == 0) continue;
        --*rule.count;
      }
      return rule.error;
    }
    return 0;
  }

  void handle_call(const seccomp_notif& notif, pid_t tid, pid_t tgid) {
    std::uint32_t command = static_cast<std::uint32_t>(notif.data.args[0]);
    std::uint32_t id = static_cast<std::uint32_t>(notif.data.args[1]);
    const OpInfo* info = find_command(command);
    Op op = info == nullptr ? Op::unknown : info->op;
    std::string line = log_line_head(tgid, command, id);
    std::vector<unsigned char> record;
    int record_error = read_record(notif, tid, op, line, record);
    // What was read is only the caller's if the call is still the same one.
    if (!valid(notif.id)) return;

    Answer answer;
    if (scenario_.no_extension) {
      answer.error = ENOSYS;
    } else if (int error = injected_failure(command, op); error != 0) {
      answer.error = error;
    } else if (record_error != 0) {
      answer.error = record_error;
    } else {
      answer = perform(notif, tid, tgid, op, id, record, line);
    }
    if (answer.pending) {
      waiters_.push_back(Waiter{notif.id, id, std::move(line)});
      if (contexts_[id].decl.ends == Ending::waited) end_context(id);
      return;
    }
    send(notif.id, answer);
    log(std::move(line), answer);
  }

  Answer perform(const seccomp_notif& notif, pid_t tid, pid_t tgid, Op op, std::uint32_t id,
                 const std::vector<unsigned char>& record, std::string& line) {
    auto fail = [](int error) { return Answer{0, error, false}; };
    switch (op) {
      case Op::kernel_version:
        return Answer{static_cast<std::int32_t>(scenario_.kernel_version), 0, false};
      case Op::kernel_config:
        return Answer{static_cast<std::int32_t>(scenario_.kernel_config), 0, false};
      case Op::set_mapping:
      case Op::unset_mapping:
      case Op::set_cflags:
        return Answer{};
      case Op::get_ctx_name: {
        const Context* context = live_context(id);
        if (context == nullptr) return fail(ESRCH);
        std::uint32_t which;
        std::memcpy(&which, record.data(), 4);
        if (which != 0) return fail(EINVAL);
        char text[kMaxNameLength + 1] = {};
        std::memcpy(text, context->decl.name.data(), context->decl.name.size());
        if (!valid(notif.id)) return fail(ESRCH);
        if (!write_memory(tid, notif.data.args[2] + 4, text, sizeof text)) return fail(EFAULT);
        line += ",\"name\":";
        append_json_string(line, context->decl.name);
        return Answer{};
      }
      case Op::get_ctx_info: {
        if (live_context(id) == nullptr) return fail(ESRCH);
        std::int32_t info[2] = {static_cast<std::int32_t>(id), first_process(id)};
        if (!valid(notif.id)) return fail(ESRCH);
        if (!write_memory(tid, notif.data.args[2], info, sizeof info)) return fail(EFAULT);
        return Answer{};
      }
      case Op::get_task_xid: {
        pid_t pid = tgid;
        if (id != 0) {
          if (id > static_cast<std::uint32_t>(INT_MAX)) return fail(ESRCH);
          pid = tgid_of(static_cast<pid_t>(id));
          if (pid <= 0) return fail(ESRCH);
        }
        std::optional<std::uint32_t> xid = context_of(pid);
        if (!xid) return fail(ESRCH);
        return Answer{static_cast<std::int64_t>(*xid), 0, false};
      }
      case Op::ctx_migrate:
        migrate(tgid, id);
        return Answer{};
      case Op::signal_ctx: {
        if (live_context(id) == nullptr) return fail(ESRCH);
        std::int32_t selector, signal;
        std::memcpy(&selector, record.data(), 4);
        std::memcpy(&signal, record.data() + 4, 4);
        if (signal < 0 || signal > SIGRTMAX) return fail(EINVAL);
        if (selector != 0 && selector != 1) return fail(EINVAL);
        std::vector<pid_t> targets = members(id);
        if (selector == 1 && !targets.empty()) targets = {first_process(id)};
        for (pid_t pid : targets) pidfd_send_signal(processes_[pid].pidfd, signal);
        return Answer{};
      }
      case Op::wait_exit:
        if (live_context(id) == nullptr) return fail(ESRCH);
        return Answer{0, 0, true};
      case Op::unknown:
        break;
    }
    return fail(ENOSYS);
  }

  // The oldest live process of the context, or -1 when it has none.
  std::int32_t first_process(std::uint32_t xid) {
    pid_t first = -1;
    const Process* oldest = nullptr;
    for (pid_t pid : members(xid)) {
      const Process& process = processes_[pid];
      if (oldest == nullptr || process.start_time < oldest->start_time ||
          (process.start_time == oldest->start_time && process.sequence < oldest->sequence)) {
        first = pid;
        oldest = &process;
      }
    }
    return first;
  }

  void migrate(pid_t tgid, std::uint32_t xid) {
    Context& target = ensure_context(xid);
    if (target.ended) {
      // A context that has ended exists no more; entering it makes it anew.
      target.ended = false;
      target.had_process = false;
    }
    std::uint32_t old = context_of(tgid).value_or(0);
    // Children forked before the move stay where they were born.
    if (old != xid) adopt_children(tgid, old, false);
    add_process(tgid, xid);
    if (old != xid) end_if_empty(old);
  }
};

}  // namespace

int run_supervised(const Scenario& scenario, char* const* command) {
  std::int64_t start_ms = now_ms();
  int log_fd = -1;
  if (!scenario.log_path.empty()) {
    log_fd = open(scenario.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      quarnkit::report_error(Label::quoted("ctxsim: open", scenario.log_path));
      return kOwnError;
    }
  }
  // Every tracked process holds a pidfd; a large tree needs more than the
  // usual 1024 descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The forwarded signals are taken through a signalfd and passed on.
  sigset_t forwarded = forwarded_signals();
  sigprocmask(SIG_BLOCK, &forwarded, nullptr);

  // Processes are followed through pidfds; without them nothing works.
  int probe = pidfd_open(getpid());
  if (probe < 0) {
    quarnkit::report_error("ctxsim: pidfd_open()");
    return kOwnError;
  }
  close(probe);

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    quarnkit::report_error("ctxsim: socketpair()");
    return kOwnError;
  }
  pid_t child = fork();
  if (child < 0) {
    quarnkit::report_error("ctxsim: fork()");
    return kOwnError;
  }
  if (child == 0) {
    close(sockets[0]);
    run_command(scenario, command, sockets[1]);
  }
  close(sockets[1]);
  std::vector<MadeEntry> made;
  int listener = receive_listener(sockets[0], made);
  close(sockets[0]);
  int status = 0;
  if (listener < 0) {
    // The child failed before its filter was in place and said why.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    remove_made_soon(made);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kOwnError;
  }

  Supervisor supervisor(scenario, listener, log_fd, start_ms);
  bool tree_left = false;
  status = supervisor.serve_command(child, tree_left);
  int result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (supervisor.log_failed()) result = kOwnError;
  if (tree_left) {
    pid_t keeper = fork();
    if (keeper == 0) {
      // Detached from the caller's terminal and pipes, so whoever waits for
      // ctxsim's output is not held up by it.
      setsid();
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
      supervisor.serve_rest();
      remove_made(made, true);
      _exit(0);
    }
  } else {
    remove_made_soon(made);
  }
  return result;
}

}  // namespace ctxsim
