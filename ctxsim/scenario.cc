// SPDX-License-Identifier: ISC
#include "ctxsim/scenario.h"

#include <cerrno>

#include "ctxsim/memory_job_limits.h"
#include "runtime/runtime.h"

namespace ctxsim {
namespace {

// One name-to-number row of the table that parse_errno searches by name before it tries digits,
// and that errno_name searches by number.
struct ErrnoInfo {
  std::string_view name;
  int number;
};

// The errors a scenario is likely to inject or a caller to see.
constexpr ErrnoInfo kErrnos[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},         {"ESRCH", ESRCH},
    {"EINTR", EINTR},       {"EIO", EIO},               {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},       {"ENOEXEC", ENOEXEC},       {"EBADF", EBADF},
    {"ECHILD", ECHILD},     {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},         {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},     {"EXDEV", EXDEV},           {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},   {"EISDIR", EISDIR},         {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},         {"ENOTTY", ENOTTY},
    {"EFBIG", EFBIG},       {"ENOSPC", ENOSPC},         {"EROFS", EROFS},
    {"EMLINK", EMLINK},     {"EPIPE", EPIPE},           {"ERANGE", ERANGE},
    {"EDEADLK", EDEADLK},   {"ENAMETOOLONG", ENAMETOOLONG}, {"ENOLCK", ENOLCK},
    {"ENOSYS", ENOSYS},     {"ENOTEMPTY", ENOTEMPTY},   {"ELOOP", ELOOP},
    {"ENODATA", ENODATA},   {"EOVERFLOW", EOVERFLOW},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"ETIMEDOUT", ETIMEDOUT}, {"EALREADY", EALREADY},   {"EINPROGRESS", EINPROGRESS},
    {"ENOTSUP", ENOTSUP},   {"ECANCELED", ECANCELED},   {"EOWNERDEAD", EOWNERDEAD},
};

// The upper bound for errors given as digits in parse_errno; with the zero check there, a number
// stays in 1 to 4095.
constexpr int kMaxErrno = 4095;

// Carriage return is among the blanks, so a scenario file with CRLF line ends reads like one with
// LF.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  // Text made only of blanks, or empty, becomes an empty view, which split_scenario then skips as
  // a blank line.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Built by appending: g++ 12 misreads "'" + std::string as an overlapping
// copy in optimised builds.
std::string quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

// About 31 years is plenty for a scenario.
constexpr std::uint64_t kMaxSeconds = 1000000000;

// "5", "0.25", "1.5": whole and fractional seconds, kept as milliseconds
// (digits past the third decimal are dropped, though each must be a digit).
int parse_seconds(std::string_view text, std::uint64_t* ms) {
  // The whole seconds are the text before the first dot, or all of it when there is none. They are
  // bounded by kMaxSeconds, so seconds * 1000 + 999 stays far below 2^64. Examples: "0.25" gives 0
  // and the fraction "25", kept as 25 and padded to 250 ms; "1.5" gives 1500; "2.1234" gives 2123,
  // its fourth digit checked but dropped.
  std::size_t dot = text.find('.');
  std::uint64_t seconds = 0;
  if (quarnkit::scan_bounded_unsigned(text.substr(0, dot), 10, kMaxSeconds, &seconds) == -1) return -1;
  std::uint64_t thousandths = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    // Digits only, however many: a range error means just that.
    std::uint64_t all = 0;
    if (quarnkit::scan_bounded_unsigned(fraction, 10, UINT64_MAX, &all) == -1 && errno != ERANGE) return -1;
    std::string_view kept = fraction.substr(0, 3);
    // The result goes unchecked: kept is at most three characters of a fraction the scan above has
    // already accepted, so it cannot exceed 999.
    quarnkit::scan_bounded_unsigned(kept, 10, 999, &thousandths);
    // Pads a short fraction to thousandths: "5" becomes 500 and "05" becomes 50.
    for (std::size_t place = kept.size(); place < 3; ++place) thousandths *= 10;
  }
  *ms = seconds * 1000 + thousandths;
  return 0;
}

// Takes an optional leading minus, then the magnitude. The magnitude is bounded by 2^63 when
// negative and by 2^63 - 1 otherwise, so every int64 value is accepted and nothing beyond. Returns
// 0, or -1 as the scan does.
int parse_signed(std::string_view text, std::int64_t* result) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  constexpr std::uint64_t kMagnitude = 1ULL << 63;
  std::uint64_t value = 0;
  if (quarnkit::scan_bounded_unsigned(text, 0, negative ? kMagnitude : kMagnitude - 1, &value) == -1) return -1;
  *result = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);  // -2^63 included
  return 0;
}

// OP is an operation name or, failing that, a raw 32-bit command word kept in rule.command with op
// left empty. Only the text after the first comma is an option, and it must start with "count=".
// Example: "12=ESRCH,count=2" gives no op, command 12, ESRCH's number and count 2. On a complaint
// the rule may be partly filled; its callers push it only when the complaint is empty.
std::string parse_fail_rule(std::string_view text, FailRule& rule) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return "expected OP=ERRNO[,count=N]";
  std::string_view op = text.substr(0, eq);
  std::string_view rest = text.substr(eq + 1);
  std::size_t comma = rest.find(',');
  std::string_view error = rest.substr(0, comma);
  // The reset ensures no field from an earlier use of the rule survives, such as a count when this
  // text gives none.
  rule = FailRule{};
  rule.op = op_named(op);
  if (!rule.op) {
    std::uint64_t word = 0;
    if (quarnkit::scan_bounded_unsigned(op, 0, 0xffffffffULL, &word) == -1) return "unknown operation " + quote(op);
    rule.command = static_cast<std::uint32_t>(word);
  }
  if (parse_errno(error, &rule.error) == -1) return "unknown error " + quote(error);
  if (comma != std::string_view::npos) {
    std::string_view option = rest.substr(comma + 1);
    constexpr std::string_view kCount = "count=";
    if (option.substr(0, kCount.size()) != kCount) return "unknown part " + quote(option);
    std::uint64_t count = 0;
    if (quarnkit::scan_bounded_unsigned(option.substr(kCount.size()), 0, UINT64_MAX, &count) == -1) {
      return "bad count " + quote(option.substr(kCount.size()));
    }
    rule.count = count;
  }
  return {};
}

// Keeps one entry per xid. A later declaration replaces the earlier one in place, keeping its
// position; only a new xid is appended.
void upsert_context(Scenario& scenario, const ContextSpec& decl) {
  for (ContextSpec& known : scenario.contexts) {
    if (known.xid == decl.xid) {
      known = decl;
      return;
    }
  }
  scenario.contexts.push_back(decl);
}

// ---- The settings ---------------------------------------------------------

std::string set_word(std::uint32_t Scenario::*field, Scenario& scenario, std::string_view value) {
  // Shared by the 32-bit settings: the 0xffffffff bound makes the narrowing cast below lossless.
  std::uint64_t number = 0;
  if (quarnkit::scan_bounded_unsigned(value, 0, 0xffffffffULL, &number) == -1) return "bad number " + quote(value);
  scenario.*field = static_cast<std::uint32_t>(number);
  return {};
}

std::string set_kernel_version(Scenario& scenario, std::string_view value) {
  return set_word(&Scenario::kernel_version, scenario, value);
}

std::string set_kernel_config(Scenario& scenario, std::string_view value) {
  return set_word(&Scenario::kernel_config, scenario, value);
}

std::string set_start_xid(Scenario& scenario, std::string_view value) {
  return set_word(&Scenario::start_xid, scenario, value);
}

std::string set_no_extension(Scenario& scenario, std::string_view) {
  scenario.no_extension = true;
  return {};
}

std::string add_version_failure(Scenario& scenario, std::string_view value) {
  int error = 0;
  if (parse_errno(value, &error) == -1) return "unknown error " + quote(value);
  // The rule names the operation, so command stays 0. It has no count, so it fires on every
  // kernel-version call.
  scenario.failures.push_back(FailRule{Op::kernel_version, 0, error, std::nullopt});
  return {};
}

std::string declare_context(Scenario& scenario, std::string_view value) {
  ContextSpec decl;
  std::string complaint = parse_context_spec(value, decl);
  if (complaint.empty()) upsert_context(scenario, decl);
  return complaint;
}

std::string add_failure(Scenario& scenario, std::string_view value) {
  FailRule rule;
  std::string complaint = parse_fail_rule(value, rule);
  if (complaint.empty()) scenario.failures.push_back(rule);
  return complaint;
}

std::string set_log(Scenario& scenario, std::string_view value) {
  if (value.empty()) return "empty file name";
  scenario.log_path = std::string(value);
  return {};
}

std::string add_bind(Scenario& scenario, std::string_view value) {
  std::size_t colon = value.find(':');
  // Rejects a missing colon and an empty SRC or DST. The split is at the first colon, so SRC can
  // hold none while DST may: "/a:/b:c" gives "/a" and "/b:c".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size()) return "expected SRC:DST";
  std::string_view target = value.substr(colon + 1);
  // DST is known to be non-empty here, so front() is valid.
  if (target.front() != '/') return "DST must be an absolute path";
  scenario.binds.push_back(Bind{std::string(value.substr(0, colon)), std::string(target)});
  return {};
}

}  // namespace

namespace {

std::string set_backend(Scenario& scenario, std::string_view value) {
  if (value == "memory") {
    scenario.backend = Backend::memory;
  } else if (value == "cgroup") {
    scenario.backend = Backend::cgroup;
  } else {
    return "unknown backend " + quote(value) + " (memory or cgroup)";
  }
  return {};
}

std::string set_cgroup_root(Scenario& scenario, std::string_view value) {
  // Testing empty first keeps front() valid.
  if (value.empty() || value.front() != '/') return "the cgroup root must be an absolute path";
  scenario.cgroup_root = value;
  return {};
}

struct CallStepName {
  std::string_view name;
  CallStep step;
};
constexpr CallStepName kCallSteps[] = {
    {"record", CallStep::record}, {"lookup", CallStep::lookup}, {"effect", CallStep::effect}};

std::string set_caller_dies_at(Scenario& scenario, std::string_view value) {
  for (const CallStepName& row : kCallSteps) {
    if (row.name != value) continue;
    scenario.caller_dies_at = row.step;
    return {};
  }
  return "unknown step " + quote(value) + " (record, lookup or effect)";
}

std::string set_memory_jobs_per_context(Scenario& scenario, std::string_view value) {
  std::uint64_t jobs = 0;
  // Zero is rejected along with scan failures, so an explicit value is 1 to kMaxContextMemoryJobs;
  // an unset one means the maximum.
  if (quarnkit::scan_bounded_unsigned(value, 0, kMaxContextMemoryJobs, &jobs) == -1 || jobs == 0)
    return "bad number " + quote(value) + " (1 to " + std::to_string(kMaxContextMemoryJobs) + ")";
  scenario.memory_jobs_per_context = jobs;
  return {};
}

// apply_setting searches these rows in order. The columns follow SettingInfo: takes_value, then
// option. "no-extension" alone takes no value, and the last two rows have option false, so only
// scenario files accept them.
constexpr SettingInfo kSettings[] = {
    {"backend", true, true, set_backend},
    {"cgroup-root", true, true, set_cgroup_root},
    {"kernel-version", true, true, set_kernel_version},
    {"kernel-config", true, true, set_kernel_config},
    {"no-extension", false, true, set_no_extension},
    {"fail-version", true, true, add_version_failure},
    {"context", true, true, declare_context},
    {"xid", true, true, set_start_xid},
    {"fail", true, true, add_failure},
    {"log", true, true, set_log},
    {"bind", true, true, add_bind},
    {"caller-dies-at", true, false, set_caller_dies_at},
    {"memory-jobs-per-context", true, false, set_memory_jobs_per_context},
};

}  // namespace

std::span<const SettingInfo> settings() { return kSettings; }

std::string check_scenario(const Scenario& scenario) {
  if (scenario.backend != Backend::cgroup) return {};
  // Returns at the first offending context, so the message names one xid even when several break
  // the rule.
  for (const ContextSpec& decl : scenario.contexts)
    if (decl.ends != Ending::empty || decl.wait_result != 0)
      return "context " + std::to_string(decl.xid) +
             ": ends= and wait-result= script the memory backend; a cgroup context ends when its last process has";
  return {};
}

// The first row whose name matches gives the operation; an unknown name gives nothing, which
// parse_fail_rule takes as a cue to read a raw command word.
std::optional<Op> op_named(std::string_view name) {
  for (const Command& operation : kCommands)
    if (operation.name == name) return operation.op;
  return std::nullopt;
}

// This is the reverse lookup by command word. Several words of one operation give the same name,
// and an unknown word gives "unknown" rather than failing.
std::string_view op_name(std::uint32_t command) {
  for (const Command& operation : kCommands)
    if (operation.word == command) return operation.name;
  return "unknown";
}

// Names are tried before digits, so "ESRCH" and "3" give the same number on Linux.
int parse_errno(std::string_view text, int* number) {
  for (const ErrnoInfo& info : kErrnos) {
    if (info.name == text) {
      *number = info.number;
      return 0;
    }
  }
  std::uint64_t value = 0;
  if (quarnkit::scan_bounded_unsigned(text, 0, kMaxErrno, &value) == -1) return -1;
  // Zero passes the scan but is no error number, so it is refused with ERANGE like a number past
  // kMaxErrno.
  if (value == 0) {
    errno = ERANGE;
    return -1;
  }
  *number = static_cast<int>(value);
  return 0;
}

// The first matching row wins. On Linux ENOTSUP equals EOPNOTSUPP, so that number is named
// "EOPNOTSUPP".
std::string errno_name(int number) {
  for (const ErrnoInfo& info : kErrnos)
    if (info.number == number) return std::string(info.name);
  return std::to_string(number);
}

std::string parse_context_spec(std::string_view text, ContextSpec& decl) {
  // Resetting first leaves keys that are not given at their defaults rather than at a previous
  // declaration's values.
  decl = ContextSpec{};
  std::size_t comma = text.find(',');
  std::string_view xid = text.substr(0, comma);
  std::uint64_t number = 0;
  if (quarnkit::scan_bounded_unsigned(xid, 0, 0xffffffffULL, &number) == -1) return "bad context id " + quote(xid);
  decl.xid = static_cast<std::uint32_t>(number);
  // Each pass consumes one ",KEY=VALUE" part, and a repeated key overwrites the earlier value. An
  // empty part, as in "5,,name=a", fails as not KEY=VALUE. Example: "7,name=web,ends=after:1.5"
  // gives xid 7, name "web", Ending::after and after_ms 1500.
  while (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return "expected KEY=VALUE, not " + quote(part);
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (key == "name") {
      if (value.size() > kMaxNameLength) return "name longer than 64 bytes";
      if (value.find('\0') != std::string_view::npos) return "name with a NUL byte";
      decl.name = std::string(value);
    } else if (key == "ends") {
      if (value == "empty") {
        decl.ends = Ending::empty;
      } else if (value == "never") {
        decl.ends = Ending::never;
      } else if (value == "waited") {
        decl.ends = Ending::waited;
      } else if (value.substr(0, 6) == "after:") {
        if (parse_seconds(value.substr(6), &decl.after_ms) == -1) return "bad time " + quote(value.substr(6));
        decl.ends = Ending::after;
      } else {
        return "ends must be empty, never, waited or after:SECONDS, not " + quote(value);
      }
    } else if (key == "wait-result") {
      if (parse_signed(value, &decl.wait_result) == -1) return "bad wait-result " + quote(value);
    } else {
      return "unknown key " + quote(key);
    }
  }
  return {};
}

std::string apply_setting(Scenario& scenario, std::string_view name,
                          std::optional<std::string_view> value) {
  for (const SettingInfo& setting : kSettings) {
    if (setting.name != name) continue;
    if (setting.takes_value && !value) return "needs a value";
    if (!setting.takes_value && value) return "takes no value";
    // A setting without a value gets an empty view, which its parser ignores.
    return setting.apply(scenario, value.value_or(std::string_view()));
  }
  return "unknown setting " + quote(name);
}

std::vector<SettingLine> split_scenario(std::string_view text) {
  std::vector<SettingLine> settings;
  std::size_t number = 0;
  while (!text.empty()) {
    // The counter goes up before blank and comment lines are skipped, so each number matches its
    // line in the file.
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline is consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t cut = line.find_first_of(" \t=");
    // The name and value are views into text, so text must outlive the returned lines.
    SettingLine setting{number, line.substr(0, cut), std::nullopt};
    if (cut != std::string_view::npos) {
      std::string_view value = line.substr(cut + 1);
      // Only a blank separator has the value's leading blanks trimmed: "bind  a:/b" gives "a:/b".
      // Trailing blanks already went with the line's own trim.
      if (line[cut] != '=') value = trim(value);
      setting.value = value;
    }
    settings.push_back(setting);
  }
  return settings;
}

}  // namespace ctxsim
