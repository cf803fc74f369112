// SPDX-License-Identifier: ISC
#include "tests/support/simulator.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "quarnkit/build_settings.h"

namespace quarnkit::testing {

bool sim_available() {
  // The probe runs once per process through the static initializer, in a forked child so that the
  // seccomp filter it installs never stays on the test process. The filter allows every call; it
  // matters only that the kernel accepts SECCOMP_FILTER_FLAG_NEW_LISTENER and returns a listener
  // descriptor.
  static const bool available = [] {
    pid_t pid = fork();
    if (pid == 0) {
      sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
      sock_fprog program{1, allow};
      // PR_SET_NO_NEW_PRIVS is what lets an unprivileged process install a filter at all, so
      // without it the probe would report failure for reasons unrelated to the listener.
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that was killed, or that exited with 1 because the seccomp call failed, counts as
    // unavailable.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

ProgramRun ctxsim_run(const std::vector<std::string>& args) {
  ProgramRun run;
  run.path = program_path("ctxsim");
  run.argv = {"ctxsim"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return run;
}

ProgramRun sim_run(const std::vector<std::string>& options, const std::vector<std::string>& command) {
  std::vector<std::string> args = options;
  // The "--" ends the simulator's options, so a command word that begins with "-" still reaches
  // the command.
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return ctxsim_run(args);
}

std::string conf_root() {
  std::string root(kConfDir);
  // Drops the final character, the trailing slash of kConfDir.
  return root.substr(0, root.size() - 1);
}

std::vector<std::string> registry_bind(const std::string& registry) {
  // One "--bind" option whose argument is source:target; for a registry "/tmp/r", that is
  // "/tmp/r:" followed by conf_root().
  return {"--bind", registry + ":" + conf_root()};
}

std::vector<std::string> SimLog::take() const {
  std::vector<std::string> lines = split_lines(dir_.read_file("calls.log"));
  // Removes the same file it just read, since path() names calls.log in dir_.
  unlink(path().c_str());
  return lines;
}

std::string log_field(const std::string& line, const std::string& key) {
  std::size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  // Skips the key plus its two quotes and the colon. For line {"op":"open","fd":3} and key "fd",
  // `at` lands on the 3, which is read up to the next ',' or '}', giving "3"; for key "op" it
  // lands on a quote and returns "open".
  at += key.size() + 3;
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  return line.substr(at, line.find_first_of(",}", at) - at);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, so a final newline adds no empty line and empty text gives no
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

SimOutcome run_in_sim(const std::vector<std::string>& options, const std::vector<std::string>& command,
                      const std::string& cwd) {
  SimLog log;
  std::vector<std::string> with_log = log.options();
  // The log options come first, and then the caller's options; both stay ahead of the "--" that
  // sim_run adds.
  with_log.insert(with_log.end(), options.begin(), options.end());
  ProgramRun run = sim_run(with_log, command);
  run.cwd = cwd;
  SimOutcome outcome;
  outcome.run = run_program(run);
  outcome.out = split_lines(outcome.run.out);
  outcome.err = outcome.run.err;
  for (std::string line : log.take()) {
    // {"pid":1234,"op":... loses its first key.
    std::size_t start = line.find("\"pid\":");
    // When no "pid" key is present, start is npos, find also returns npos, and the line is kept
    // unchanged.
    std::size_t comma = line.find(',', start);
    if (start != std::string::npos && comma != std::string::npos) line.erase(start, comma + 1 - start);
    outcome.log.push_back(line);
  }
  return outcome;
}

}  // namespace quarnkit::testing
