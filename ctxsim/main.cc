// SPDX-License-Identifier: ISC
// ctxsim: runs a command on a simulated context kernel, so that context
// tools can be tried and tested on a kernel without the extension.
//
//   ctxsim [options] [--] command [args...]
//   ctxsim enter <xid> [--] command [args...]
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cmdline.h"
#include "runtime/owned_fd.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"
#include "ctxsim/scenario.h"
#include "ctxsim/launch.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"ctxsim: ", 125, 125};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr std::string_view kHelpText =
    "Usage: ctxsim [options] [--] command [args...]\n"
    "       ctxsim enter <xid> [--] command [args...]\n"
    "\n"
    "Runs the command on a simulated context kernel: its context system calls\n"
    "are answered from the scenario below; 'enter' moves the caller into a\n"
    "context and runs the command there.\n"
    "\n"
    "  --backend memory|cgroup  where contexts live: in ctxsim's memory (default),\n"
    "                         or as cgroup v2 directories that every ctxsim sees\n"
    "  --cgroup-root DIR      the cgroup backend's directory (default: quarnkit\n"
    "                         at the top of the cgroup2 hierarchy)\n"
    "  --kernel-version N     interface version answered (default 0x20305)\n"
    "  --kernel-config N      configuration word answered (default 0x400)\n"
    "  --no-extension         every context call fails with ENOSYS\n"
    "  --fail-version ERRNO   the version query fails with ERRNO\n"
    "  --context DECL         declare a context: XID[,name=NAME]\n"
    "                         [,ends=empty|never|waited|after:SECONDS][,wait-result=N]\n"
    "  --xid XID              the context the command starts in (default 0)\n"
    "  --fail OP=ERRNO[,count=N]  OP fails with ERRNO (for its first N calls)\n"
    "  --log FILE             append one JSON line per call to FILE\n"
    "  --bind SRC:DST         bind SRC over DST in a private mount namespace\n"
    "  --scenario FILE        read further settings from FILE, one a line\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n";

constexpr quarnkit::ProgramTexts kTexts{
    "ctxsim", "runs a command on a simulated context kernel", {kHelpText, {}, quarnkit::ShownName::none}};

enum Code : int { kScenario = 1000 };

// The command line's own options, after the settings that are options.
constexpr LongOption kOwnOptions[] = {
    {"scenario", ArgumentRule::required, kScenario},
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
};

// The settings table's options (the code is the setting's row), then ours.
std::vector<LongOption> long_options() {
  std::vector<LongOption> options;
  std::span<const ctxsim::SettingInfo> rows = ctxsim::settings();
  for (std::size_t row = 0; row < rows.size(); ++row)
    if (rows[row].option)
      options.push_back({rows[row].name, rows[row].takes_value ? ArgumentRule::required : ArgumentRule::none,
                         static_cast<int>(row)});
  options.insert(options.end(), std::begin(kOwnOptions), std::end(kOwnOptions));
  return options;
}

// A scenario file holds a few settings; a larger one is a mistake (a
// device, a log given in its place), not something to read without end.
constexpr std::size_t kMaxScenarioBytes = 1 << 20;

// Reads the file, but stops once more than `limit` bytes are in: enough to
// tell a file that is over the limit.
bool read_file_up_to(const char* path, std::size_t limit, std::string& text) {
  quarnkit::OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[65536];
  while (text.size() <= limit) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // errno kept by the close
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool apply_scenario_file(ctxsim::Scenario& scenario, const char* path) {
  std::string text;
  if (!read_file_up_to(path, kMaxScenarioBytes, text)) {
    quarnkit::report_failure(quarnkit::Label::quoted("open", path));
    return false;
  }
  if (text.size() > kMaxScenarioBytes) {
    quarnkit::report_message(std::string(path) + ": larger than " + std::to_string(kMaxScenarioBytes) +
             " bytes, the most a scenario file may hold");
    return false;
  }
  for (const ctxsim::SettingLine& setting : ctxsim::split_scenario(text)) {
    std::string complaint = ctxsim::apply_setting(scenario, setting.name, setting.value);
    if (!complaint.empty()) {
      quarnkit::report_message(std::string(path) + ":" + std::to_string(setting.line) + ": " +
               std::string(setting.name) + ": " + complaint);
      return false;
    }
  }
  return true;
}

// ctxsim enter XID [--] command...: the migrate command as the context
// library sends it (with a zeroed flags record, or without a record where
// the kernel does not know that form), then the command.
int enter(int argc, char** argv) {
  if (argc < 3) quarnkit::end_with_usage_error({"enter needs a context id and a command"});
  std::uint64_t xid = 0;
  if (quarnkit::scan_bounded_unsigned(argv[2], 0, 0xffffffffULL, &xid) == -1) {
    quarnkit::report_message("bad context id '" + std::string(argv[2]) + "'");
    return quarnkit::kProgram.fatal_status;
  }
  int first = 3;
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  if (first >= argc) quarnkit::end_with_usage_error({"enter needs a command"});
  std::uint64_t flags = 0;
  long result = syscall(ctxsim::kContextSyscall, ctxsim::kMigrateWithRecord, xid, &flags);
  if (result == -1 && errno == ENOSYS)
    result = syscall(ctxsim::kContextSyscall, ctxsim::kMigrateWithoutRecord, xid, nullptr);
  // ENOSYS to both forms: no simulator answers this process, and no kernel
  // extension either; the system's error text alone would not say why.
  if (result == -1 && errno == ENOSYS) {
    quarnkit::report_message("enter works only inside a tree that ctxsim runs (this kernel has no context extension)");
    return quarnkit::kProgram.fatal_status;
  }
  if (result == -1) {
    quarnkit::report_failure(quarnkit::Label::quoted("ctx_migrate", argv[2]));
    return quarnkit::kProgram.fatal_status;
  }
  ctxsim::exec_command(argv + first);
}

}  // namespace

int main(int argc, char** argv) {
  // The table is built before anything else (it opens nothing): the scan
  // opens the standard descriptors, which a listener opened later must not
  // take either (the detached copy replaces 0 to 2 with "/dev/null").
  const std::vector<LongOption> options = long_options();
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "", options);
  if (argc >= 2 && std::string_view(argv[1]) == "enter") return enter(argc, argv);

  ctxsim::Scenario scenario;
  for (int code : scan) {
    if (code == quarnkit::kOptionError) scan.end_with_try_help();
    if (code == kScenario) {
      if (!apply_scenario_file(scenario, scan.argument)) return quarnkit::kProgram.fatal_status;
      continue;
    }
    std::string_view name = ctxsim::settings()[static_cast<std::size_t>(code)].name;
    std::optional<std::string_view> value;
    if (scan.argument != nullptr) value = scan.argument;
    std::string complaint = ctxsim::apply_setting(scenario, name, value);
    if (!complaint.empty()) {
      quarnkit::report_message("--" + std::string(name) + ": " + complaint);
      return quarnkit::kProgram.fatal_status;
    }
  }
  if (std::string complaint = ctxsim::check_scenario(scenario); !complaint.empty()) {
    quarnkit::report_message(complaint);
    return quarnkit::kProgram.fatal_status;
  }
  if (scan.index >= argc) quarnkit::end_with_usage_error({"no command given"});
  return ctxsim::run_supervised(scenario, argv + scan.index);
}
