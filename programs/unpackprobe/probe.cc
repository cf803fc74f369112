// SPDX-License-Identifier: ISC
#include "programs/unpackprobe/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit::unpackprobe {
namespace {

// In the child: the file becomes standard input, the pipe standard output,
// then the agent replaces the child. Both descriptors are first moved above
// 2 so that placing one cannot overwrite the other (the file may have been
// opened as 0 or 1 when unpackprobe started without them), and so that dup2
// always clears close-on-exec on the copies the agent keeps.
[[noreturn]] void run_agent(int file_fd, int pipe_write, const char* command) {
  int input = fcntl(file_fd, F_DUPFD_CLOEXEC, 3);
  int output = fcntl(pipe_write, F_DUPFD_CLOEXEC, 3);
  dup2(input, 0);
  dup2(output, 1);
  char* const argv[] = {const_cast<char*>(kAgentPath), const_cast<char*>(command), nullptr};
  execvp(kAgentPath, argv);
  quarnkit::die_with_report(quarnkit::Label::quoted("execvp", kAgentPath));
}

// Runs the agent on the file and matches the start of its output.
const Description* probe_agent_output(const DescriptionList& list, int file_fd, const char* command) {
  quarnkit::die_on_error(lseek(file_fd, 0, SEEK_SET) == -1, "lseek()");
  int pipe_ends[2];
  quarnkit::die_on_error(pipe2(pipe_ends, O_CLOEXEC) == -1, "pipe()");
  pid_t agent = fork();
  quarnkit::die_on_error(agent == -1, "fork()");
  if (agent == 0) run_agent(file_fd, pipe_ends[1], command);

  // Our copy of the write end goes at once, so the end of the agent's output
  // shows as soon as the agent and whatever it started have closed theirs.
  close(pipe_ends[1]);
  unsigned char head[kHeadSize] = {};
  std::size_t filled = 0;
  while (filled < kAgentOutputLimit) {
    ssize_t got = read(pipe_ends[0], head + filled, kAgentOutputLimit - filled);
    quarnkit::die_on_error(got == -1, "read()");
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  quarnkit::die_on_error(close(pipe_ends[0]) == -1, "close()");
  // The agent need not decode the whole file: it is stopped once we have
  // what we need, whether or not it is done.
  kill(agent, SIGTERM);
  while (waitpid(agent, nullptr, 0) == -1 && errno == EINTR) {
  }
  return match_descriptions(list, Head(head, kHeadSize));
}

// Copies the file's first bytes, at most a head's worth, into `head` (which
// the caller zeroed, so a short file reads as its bytes followed by zeros).
// The head is read, not mapped: a file cut short by someone else while it is
// examined then simply yields fewer bytes, where touching a mapping past its
// new end would kill the program. A file empty when it was opened has no
// head, as before (EINVAL).
int read_head(int fd, off_t size, unsigned char* head) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  std::size_t filled = 0;
  while (filled < kHeadSize) {
    ssize_t got = pread(fd, head + filled, kHeadSize - filled, static_cast<off_t>(filled));
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

int probe_file(const DescriptionList& list, const char* path, ProbeResult& result) {
  result = {};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  quarnkit::die_on_error(fd == -1, quarnkit::Label::quoted("open", path));
  struct stat status;
  quarnkit::die_on_error(fstat(fd, &status) == -1, "fstat()");

  unsigned char head[kHeadSize] = {};
  if (read_head(fd, status.st_size, head) == -1) {
    // The report keeps the label it has always carried, which callers'
    // scripts may look for.
    quarnkit::report_error("mmap()");
    quarnkit::die_on_error(close(fd) == -1, "close()");
    return -1;
  }
  result.first = match_descriptions(list, Head(head, kHeadSize));

  if (result.first != nullptr && result.first->chained != 0) {
    result.second = probe_agent_output(list, fd, result.first->command);
  }
  quarnkit::die_on_error(close(fd) == -1, "close()");
  return 0;
}

}  // namespace quarnkit::unpackprobe
