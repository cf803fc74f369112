// SPDX-License-Identifier: ISC
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarnkit::testing {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

// On failure both ends are -1. O_CLOEXEC keeps the parent's ends out of any program it starts.
Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Uses the monotonic clock, so changes to the wall clock cannot move the deadline.
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// In the child: place `from` at `to` without close-on-exec, whatever number
// `from` has now.
void install_fd(int from, int to) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared directly.
  if (from == to) {
    int flags = fcntl(to, F_GETFD);
    fcntl(to, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    dup2(from, to);
  }
}

}  // namespace

// Builds every pipe and the argv and envp arrays before fork, so the child only rearranges
// descriptors and executes. The parent then feeds stdin and drains all pipes in a single poll loop
// until each one closes or the deadline passes. After that it reaps the child and decodes its exit
// status or signal.
RunOutcome run_program(const ProgramRun& run) {
  RunOutcome outcome;
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  std::vector<std::pair<int, Pipe>> extra;
  for (int fd : run.capture_fds) extra.emplace_back(fd, make_pipe());
  std::vector<std::pair<int, int>> broken;  // {write end, child fd}
  for (int fd : run.broken_pipe_fds) {
    Pipe pipe = make_pipe();
    // With the read end closed at once, no reader is left, so the child's writes to this pipe fail
    // with EPIPE or raise SIGPIPE.
    close(pipe.read_end);
    broken.emplace_back(pipe.write_end, fd);
  }
  // A listed 1 or 2 gets the broken pipe in place of the capture pipe; this lambda decides which
  // one is installed.
  auto is_broken = [&](int fd) {
    for (int wanted : run.broken_pipe_fds)
      if (wanted == fd) return true;
    return false;
  };

  std::vector<char*> argv;
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The default environment is empty but for the sanitizers' settings, so a
  // sanitized build reports the same way inside the programs it runs.
  std::vector<std::string> env_storage;
  if (run.env) {
    env_storage = *run.env;
  } else {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = getenv(name)) env_storage.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (const std::string& entry : env_storage) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // Every descriptor the child gets is first moved above the numbers it will
  // finally occupy, so installing one cannot overwrite another.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::pair<int, int>> wanted;  // {source, target}
    if (!run.stdin_closed) wanted.emplace_back(in.read_end, 0);
    if (!run.stdout_closed && !is_broken(1)) wanted.emplace_back(out.write_end, 1);
    if (!run.stderr_closed && !is_broken(2)) wanted.emplace_back(err.write_end, 2);
    for (auto& [write_end, target] : broken) wanted.emplace_back(write_end, target);
    for (auto& [fd, p] : extra) wanted.emplace_back(p.write_end, fd);
    for (auto& [child_fd, parent_fd] : run.pass_fds) wanted.emplace_back(parent_fd, child_fd);
    // Each source is first copied to 100 or above. Suppose pass_fds maps parent fd 4 to child fd 3
    // while a pipe's write end sits at 3. Installing straight away would replace that write end
    // before it is used; once every source sits at 100 or higher, none of them can be a target.
    for (auto& [source, target] : wanted) source = fcntl(source, F_DUPFD_CLOEXEC, 100);
    // Nothing the test process holds (ctest's own pipes, other tests' files)
    // leaks into the program: only the descriptors installed below survive.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // These closes come after the copies were made, and nothing is installed on a closed number,
    // so it stays closed in the program.
    if (run.stdin_closed) close(0);
    if (run.stdout_closed) close(1);
    if (run.stderr_closed) close(2);
    for (auto& [source, target] : wanted) install_fd(source, target);
    // 250 and 251 appear as the exit status when chdir or execve fails in the child.
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(250);
    if (run.umask >= 0) umask(static_cast<mode_t>(run.umask));
    // The child inherits the test process's SIGPIPE disposition, and the default is restored so a
    // broken pipe behaves as in a normal start.
    signal(SIGPIPE, SIG_DFL);
    execve(run.path.c_str(), argv.data(), envp.data());
    _exit(251);
  }
  // The parent drops the child's ends, so end of file arrives once the child and its descendants
  // close them.
  close(in.read_end);
  close(out.write_end);
  close(err.write_end);
  for (auto& [fd, p] : extra) close(p.write_end);
  for (auto& [write_end, target] : broken) close(write_end);

  // Feed standard input and drain every output pipe together, so a child
  // that writes a lot before reading cannot deadlock against us.
  struct Sink {
    int fd;
    std::string* into;
  };
  std::vector<Sink> sinks = {{out.read_end, &outcome.out}, {err.read_end, &outcome.err}};
  for (auto& [fd, p] : extra) sinks.push_back({p.read_end, &outcome.captured[fd]});
  std::size_t written = 0;
  int stdin_fd = in.write_end;
  // With no data, stdin is closed at once and the child reads end of file. Otherwise it is made
  // non-blocking, so one large write cannot stall the loop while output pipes fill up.
  if (run.stdin_data.empty()) {
    close(stdin_fd);
    stdin_fd = -1;
  } else {
    fcntl(stdin_fd, F_SETFL, O_NONBLOCK);
  }
  // While feeding stdin, a child that exits without reading makes the write fail with EPIPE
  // instead of killing the test process.
  sighandler_t old_pipe = signal(SIGPIPE, SIG_IGN);
  long long deadline = now_ms() + run.timeout_ms;
  std::size_t open_sinks = sinks.size();
  while (open_sinks > 0 || stdin_fd >= 0) {
    std::vector<pollfd> polls;
    for (const Sink& sink : sinks)
      if (sink.fd >= 0) polls.push_back({sink.fd, POLLIN, 0});
    if (stdin_fd >= 0) polls.push_back({stdin_fd, POLLOUT, 0});
    long long left = deadline - now_ms();
    // On timeout the child is killed and the loop stops without draining further; later bytes are
    // lost.
    if (left <= 0) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(polls.data(), polls.size(), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out returns 0 and loops back to the deadline check.
    if (ready <= 0) continue;
    for (const pollfd& p : polls) {
      if (p.revents == 0) continue;
      if (p.fd == stdin_fd) {
        ssize_t n = write(stdin_fd, run.stdin_data.data() + written, run.stdin_data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // EAGAIN means the pipe is full; the next POLLOUT retries from `written`.
        if (n < 0 && errno == EAGAIN) continue;
        // A write of 0 or any other error stops feeding and closes the pipe, so the child sees end
        // of file.
        if (n <= 0 || written == run.stdin_data.size()) {
          close(stdin_fd);
          stdin_fd = -1;
        }
        continue;
      }
      for (Sink& sink : sinks) {
        if (sink.fd != p.fd) continue;
        char buffer[65536];
        ssize_t n = read(sink.fd, buffer, sizeof buffer);
        if (n > 0) {
          sink.into->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(sink.fd);
          sink.fd = -1;
          --open_sinks;
        }
      }
    }
  }
  for (Sink& sink : sinks)
    if (sink.fd >= 0) close(sink.fd);
  if (stdin_fd >= 0) close(stdin_fd);
  signal(SIGPIPE, old_pipe);

  int status = 0;
  // Reaping comes after the pipes are closed and retries on EINTR. A child killed at the deadline
  // reports SIGKILL in term_signal with exit_status -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  return outcome;
}

// With ASAN_OPTIONS "a=1" the entry becomes "ASAN_OPTIONS=a=1:detect_leaks=0"; with none set it is
// "ASAN_OPTIONS=detect_leaks=0".
std::vector<std::string> environment_for_confined_program() {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  if (const char* value = getenv("ASAN_OPTIONS")) asan += std::string(value) + ":";
  env.push_back(asan + "detect_leaks=0");
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// QUARNKIT_BIN_DIR is a macro supplied to the compiler.
std::string program_path(const std::string& name) { return std::string(QUARNKIT_BIN_DIR) + "/" + name; }

std::string test_program_path(const std::string& name) { return std::string(QUARNKIT_TEST_BIN_DIR) + "/" + name; }

ProgramRun program_run(const std::string& name, const std::vector<std::string>& args) {
  ProgramRun run;
  run.path = program_path(name);
  run.argv = {name};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return run;
}

// concat({{"a"}, {"b", "c"}}) gives {"a", "b", "c"}.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string test_data(const std::string& relative) {
  // Binary mode keeps the bytes exactly as stored, so expected output compares byte for byte.
  std::ifstream file(std::string(QUARNKIT_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace quarnkit::testing
