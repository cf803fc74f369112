// SPDX-License-Identifier: ISC
// endwatch_timing: how soon endwatch returns once its context has ended, and
// how close to its deadline a limited wait returns. Run inside the context
// simulator, which must declare the waited contexts:
//
//   ctxsim --context 42 --context 43,ends=never --
//       endwatch_timing ENDWATCH CTXSIM SAMPLES LIMIT_SAMPLES
//
// End delay (context 42, which ends when its last process has gone): a member
// is started in the context (`ctxsim enter 42 -- cat`, reading a pipe) and
// endwatch is started on the context; once cat runs and endwatch is blocked in
// its wait, the pipe is closed, so cat exits and the context ends. The delay
// is from closing the pipe to endwatch's exit; the member's own exit, seen by
// its parent, is measured alongside for scale.
//
// Limit (context 43, which never ends): LIMIT_SAMPLES runs of
// `endwatch --timeout 2 43` at once, each timed from its start to its exit;
// what counts is how long after the 2-second deadline each returns.
//
// Prints JSON lines:
//   {"measure":"end_delay","median_ms":0.9,"max_ms":2.1,"samples":30}
//   {"measure":"member_exit","median_ms":0.3,"max_ms":0.8,"samples":30}
//   {"measure":"limit_lateness","median_ms":3.0,"min_ms":1.2,"max_ms":5.0,"samples":5}
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char kPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";
char* kEnvironment[] = {kPath, nullptr};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "endwatch_timing: %s\n", text.c_str());
  std::exit(1);
}

pid_t spawn(std::vector<const char*> argv, int stdin_fd) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), kEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
  return pid;
}

std::string read_proc(pid_t pid, const char* entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  char buffer[256];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string{};
}

// Polls until `ready` holds, for at most five seconds.
template <typename Ready>
void await(Ready ready, const char* what) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return;
    usleep(1000);
  }
  fail(std::string("gave up waiting until ") + what);
}

bool runs_cat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* base = std::strrchr(target, '/');
  return base != nullptr && std::strcmp(base, "/cat") == 0;
}

// /proc/PID/syscall starts with the number of the call the process is
// blocked in; 236 is the context call, endwatch's wait.
bool waits_in_context_call(pid_t pid) { return read_proc(pid, "syscall").rfind("236 ", 0) == 0; }

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) fail("waitpid failed");
  }
  return status;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print(const char* measure, const std::vector<double>& values, bool with_min) {
  double low = *std::min_element(values.begin(), values.end());
  double high = *std::max_element(values.begin(), values.end());
  std::printf("{\"measure\":\"%s\",\"median_ms\":%.3f,", measure, median(values));
  if (with_min) std::printf("\"min_ms\":%.3f,", low);
  std::printf("\"max_ms\":%.3f,\"samples\":%zu}\n", high, values.size());
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) fail("usage: endwatch_timing ENDWATCH CTXSIM SAMPLES LIMIT_SAMPLES");
  const char* endwatch = argv[1];
  const char* ctxsim = argv[2];
  long samples = std::strtol(argv[3], nullptr, 10);
  long limit_samples = std::strtol(argv[4], nullptr, 10);
  if (samples < 1 || limit_samples < 1) fail("SAMPLES and LIMIT_SAMPLES must be positive");

  std::vector<double> delays;
  std::vector<double> member_exits;
  for (long i = 0; i < samples; ++i) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
    pid_t member = spawn({ctxsim, "enter", "42", "--", "/bin/cat"}, pipe_fds[0]);
    close(pipe_fds[0]);
    await([&] { return runs_cat(member); }, "the member runs in the context");
    pid_t waiter = spawn({endwatch, "42"}, -1);
    await([&] { return waits_in_context_call(waiter); }, "endwatch waits");

    double start = now_ms();
    close(pipe_fds[1]);
    double member_gone = 0;
    double waiter_gone = 0;
    int waiter_status = 0;
    for (int left = 2; left > 0; --left) {
      int status = 0;
      pid_t pid = wait(&status);
      if (pid == member) {
        member_gone = now_ms();
      } else if (pid == waiter) {
        waiter_gone = now_ms();
        waiter_status = status;
      } else {
        fail("wait failed");
      }
    }
    if (!WIFEXITED(waiter_status) || WEXITSTATUS(waiter_status) != 0) {
      fail("endwatch did not report the context's end (status " + std::to_string(waiter_status) + ")");
    }
    delays.push_back(waiter_gone - start);
    member_exits.push_back(member_gone - start);
  }

  std::vector<pid_t> limited;
  std::vector<double> started;
  for (long i = 0; i < limit_samples; ++i) {
    started.push_back(now_ms());
    limited.push_back(spawn({endwatch, "--timeout", "2", "43"}, -1));
  }
  std::vector<double> lateness;
  for (std::size_t i = 0; i < limited.size(); ++i) {
    int status = reap(limited[i]);
    double elapsed = now_ms() - started[i];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) {
      fail("a limited endwatch did not time out (status " + std::to_string(status) + ")");
    }
    lateness.push_back(elapsed - 2000.0);
  }

  print("end_delay", delays, false);
  print("member_exit", member_exits, false);
  print("limit_lateness", lateness, true);
  return 0;
}
