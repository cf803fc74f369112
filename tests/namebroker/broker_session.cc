// SPDX-License-Identifier: ISC
#include "tests/namebroker/broker_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/simulator.h"

namespace quarnkit::testing {
namespace {

// How long an answer may take before the broker counts as hung: far beyond
// any machine's delay, since a sanitized broker indexing a file at the size
// limit on a loaded machine takes many seconds. Nothing is measured by it.
constexpr int kPatienceMs = 120000;

// Uses the monotonic clock so that deadlines are not moved by changes to the wall clock; for
// example, 2 s and 500000000 ns give 2500 ms.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads up to `size` bytes from `fd`, waiting at most the patience for them.
std::string read_some(int fd, std::size_t size) {
  std::string got;
  long long deadline = now_ms() + kPatienceMs;
  // One deadline covers the whole read, so answers that trickle in still stop at the patience in
  // total. On a timeout, end of file or error, the bytes gathered so far come back, possibly fewer
  // than `size`.
  while (got.size() < size) {
    long long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    // After an interrupted poll, the time left is worked out again from the same deadline, so a
    // retry never extends the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    // Reads no more than is still wanted, so bytes of a following answer stay in the pipe for the
    // next call.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

BrokerSession::BrokerSession(const BrokerStart& start) {
  const ProgramRun run = sim_run(concat({{"--log", scratch_ / "calls.log"}, start.ctxsim_options}),
                                 concat({{program_path("namebroker")}, start.broker_options}));
  // execve needs writable `char*` pointers, so these copies must outlive the fork: the child execs
  // with pointers into `args` and `env`.
  std::vector<std::string> args = run.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = quarnkit::testing::environment_for_confined_program();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Every end is close-on-exec, so the broker inherits only the copies that dup2 places on 0 to 3.
  int in[2], out[2], marks[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(marks, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0)
    std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    // Everything is first moved above the target numbers, so placing one
    // descriptor cannot overwrite another.
    int wanted[][2] = {{in[0], 0}, {out[1], 1}, {err[1], 2}, {marks[1], 3}};
    // If, say, `err[1]` already were descriptor 1, putting `out[1]` on 1 would first close it. The
    // copies at 100 or above avoid that, and they close at exec while the dup2 targets lose
    // close-on-exec.
    for (auto& pair : wanted) pair[0] = fcntl(pair[0], F_DUPFD_CLOEXEC, 100);
    for (auto& pair : wanted) dup2(pair[0], pair[1]);
    // An ignored SIGPIPE would stay ignored across exec, so the broker is given the default
    // disposition.
    signal(SIGPIPE, SIG_DFL);
    if (start.before_exec) start.before_exec();
    execve(run.path.c_str(), argv.data(), envp.data());
    // Reached only when exec failed; `_exit` keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  // The parent drops the child's ends, so end of file on answers, marks and errors comes once
  // every process that inherited them has closed them.
  close(in[0]);
  close(out[1]);
  close(marks[1]);
  close(err[1]);
  requests_ = in[1];
  answers_ = out[0];
  marks_ = marks[0];
  errors_ = err[0];
}

BrokerSession::~BrokerSession() {
  // Kills only a child not yet reaped, so a finished and reaped pid is never signalled.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {requests_, answers_, marks_, errors_})
    if (fd >= 0) close(fd);
}

std::string BrokerSession::next_mark() { return read_some(marks_, 1); }

void BrokerSession::send(const std::string& bytes) {
  // While writing, SIGPIPE is ignored, so a broker that has closed its input makes write fail and
  // the loop stop, instead of ending the test. The previous disposition is put back afterwards.
  sighandler_t old = signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(requests_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  signal(SIGPIPE, old);
}

std::string BrokerSession::read_answer(std::size_t size) { return read_some(answers_, size); }

std::string BrokerSession::exchange(const std::string& request, std::size_t size) {
  send(request);
  std::string answer = read_answer(size);
  // Every answer must be followed by the ready mark "."; its absence is appended to the answer so
  // that a comparison shows it.
  if (next_mark() != ".") return answer + "<no ready mark>";
  return answer;
}

BrokerEnd BrokerSession::finish() {
  BrokerEnd end;
  // Closing the request pipe is the broker's end of input; the -1 keeps the destructor from
  // closing it again.
  close(requests_);
  requests_ = -1;
  long long deadline = now_ms() + kPatienceMs;
  // Standard error reaches end of file only when every process holding its write end, including
  // anything the broker forked, has closed it.
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{errors_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = read(errors_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.err.append(buffer, static_cast<std::size_t>(n));
  }
  end.exit_status = wait_started();
  return end;
}

int BrokerSession::wait_started() {
  long long deadline = now_ms() + kPatienceMs;
  // Polls with WNOHANG every 5 ms so the patience bounds the wait. A process ended by a signal, or
  // not ended in time, leaves the status at -1. Once the process is reaped, later calls return the
  // stored status.
  while (!reaped_ && now_ms() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) started_status_ = WEXITSTATUS(status);
      break;
    }
    usleep(5000);
  }
  return started_status_;
}

std::vector<std::string> BrokerSession::logged_calls() const {
  std::vector<std::string> calls;
  std::ifstream log(scratch_ / "calls.log");
  std::string line;
  while (std::getline(log, line)) {
    std::size_t comma = line.find(',');
    // Drops the leading pid member, e.g. {"pid":42,"call":"open"} becomes {"call":"open"}.
    if (line.rfind("{\"pid\":", 0) == 0 && comma != std::string::npos) line = "{" + line.substr(comma + 1);
    calls.push_back(line);
  }
  return calls;
}

pid_t BrokerSession::first_caller() const {
  std::ifstream log(scratch_ / "calls.log");
  std::string line;
  if (!std::getline(log, line) || line.rfind("{\"pid\":", 0) != 0) return -1;
  // The offset 7 skips the text {"pid": and atol stops at the comma that follows the number.
  return static_cast<pid_t>(std::atol(line.c_str() + 7));
}

std::string BrokerSession::marks_pipe_name() const {
  struct stat info;
  if (fstat(marks_, &info) != 0) return "";
  // Builds the form that readlink gives for a pipe under /proc/<pid>/fd, so process_holds can
  // compare the two directly.
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

std::string proc_status_line(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return "<gone>";
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "<missing>";
}

bool process_holds(pid_t pid, const std::string& object) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  // Entries such as "." and ".." fail readlink and are passed over.
  while (dirent* entry = readdir(fds)) {
    char target[256];
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == object) found = true;
  }
  closedir(fds);
  return found;
}

}  // namespace quarnkit::testing
