// SPDX-License-Identifier: ISC
// The uncontended path of mboxguard: taking and releasing the three locks,
// and a whole run of /bin/true under them, beside starting /bin/true bare and
// under flock(1) when it is installed. With the lock free nothing waits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "standalone/mboxguard/mail_lock.h"

namespace {

// A mail directory for one benchmark, removed afterwards.
class MailDir {
 public:
  // Makes a private directory under TMPDIR, or /tmp when TMPDIR is unset or empty, and creates an
  // empty mailbox file "box" in it with mode 0600; the descriptor is closed at once, since only
  // the file is needed.
  MailDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mboxguard-bench.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    mailbox_ = dir_ + "/box";
    close(open(mailbox_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  ~MailDir() {
    // FTW_DEPTH visits entries before their directory, so each directory is already empty when
    // rmdir reaches it; FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        dir_.c_str(), [](const char* path, const struct stat*, int type, FTW*) {
          return type == FTW_DP ? rmdir(path) : unlink(path);
        },
        8, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& mailbox() const { return mailbox_; }

 private:
  std::string dir_;
  std::string mailbox_;
};

// Runs argv[0] through execve with an empty environment, so the path must be absolute; a failed
// exec ends the child with 127, which, like any nonzero or signalled end, marks the benchmark as
// errored.
void run_and_wait(std::vector<const char*> argv, benchmark::State& state) {
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    char* envp[] = {nullptr};
    execve(argv[0], const_cast<char**>(argv.data()), envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the run failed");
}

// Each iteration takes the local lock and then the dot lock on a fresh lock object, then frees the
// object and closes the descriptor the dot lock returned.
void BM_LockAndRelease(benchmark::State& state) {
  MailDir dir;
  for (auto _ : state) {
    mboxguard::mail_lock* lock = mboxguard::mail_lock_new(dir.mailbox().c_str());
    int fd = -1;
    if (lock == nullptr || mboxguard::mail_lock_local(lock) != 0 || (fd = mboxguard::mail_lock_dot(lock, false)) < 0) {
      state.SkipWithError("lock not taken");
      break;
    }
    mboxguard::mail_lock_free(lock);
    close(fd);
  }
}
BENCHMARK(BM_LockAndRelease);

void BM_RunTrueBare(benchmark::State& state) {
  for (auto _ : state) run_and_wait({"/bin/true"}, state);
}
// The timed work runs in a child process, so wall-clock time is reported rather than this
// process's CPU time.
BENCHMARK(BM_RunTrueBare)->UseRealTime();

void BM_RunTrueUnderMboxguard(benchmark::State& state) {
  MailDir dir;
  for (auto _ : state) run_and_wait({MBOXGUARD_PATH, dir.mailbox().c_str(), "/bin/true"}, state);
}
BENCHMARK(BM_RunTrueUnderMboxguard)->UseRealTime();

void BM_RunTrueUnderFlock(benchmark::State& state) {
  // Without flock(1) the benchmark is reported as skipped instead of failing on every run.
  if (access("/usr/bin/flock", X_OK) != 0) {
    state.SkipWithError("flock(1) is not installed");
    return;
  }
  MailDir dir;
  for (auto _ : state) run_and_wait({"/usr/bin/flock", dir.mailbox().c_str(), "/bin/true"}, state);
}
BENCHMARK(BM_RunTrueUnderFlock)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
