// SPDX-License-Identifier: ISC
// The scenario ctxsim plays: which kernel it pretends to be, the contexts it
// knows, the failures it injects. Everything here is pure: settings come in
// as text (from the command line or a scenario file) and leave as a plain
// record, so the parser is testable with tables and fuzzable.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/scenario.h: for code that links ctxsim_core"
#endif

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctxsim/wire.h"

namespace ctxsim {

// Error numbers by name ("ESRCH") or number ("3"), 1 to 4095: 0 with the
// number in *number, or -1 with errno EINVAL or ERANGE.
int parse_errno(std::string_view text, int* number);
// The name of an error number, or its decimal digits when it has none.
std::string errno_name(int number);

// waited: the context ends the moment a wait for it is pending, so a wait
// that outlasts the context can be had without timing anything.
enum class Ending : unsigned char { empty, never, after, waited };

struct ContextSpec {
  std::uint32_t xid = 0;
  std::string name;  // at most kMaxNameLength bytes, no NUL
  Ending ends = Ending::empty;
  std::uint64_t after_ms = 0;  // for Ending::after: from ctxsim's start
  std::int64_t wait_result = 0;
};

// The name record holds 65 bytes: the name and its NUL.
inline constexpr std::size_t kMaxNameLength = 64;

struct FailRule {
  std::optional<Op> op;        // matches every command word of the operation
  std::uint32_t command = 0;   // matches this word alone when op is empty
  int error = 0;
  std::optional<std::uint64_t> count;  // empty: always
};

struct Bind {
  std::string source;
  std::string target;
};

// Where contexts live: in ctxsim's memory, scripted by the scenario, or as
// cgroup v2 directories, real kernel objects that every ctxsim sees.
enum class Backend : unsigned char { memory, cgroup };

// The steps of answering a call after which ctxsim makes sure the caller is
// still there: reading its record, looking up its context, and right
// before the call's effect. A test names one (setting "caller-dies-at",
// scenario files only) to have ctxsim kill each caller at that step, as a
// guest killed while ctxsim read its memory or waited would be.
enum class CallStep : unsigned char { none, record, lookup, effect };

struct Scenario {
  Backend backend = Backend::memory;
  std::string cgroup_root;  // empty: "quarnkit" at the top of the cgroup2 hierarchy
  std::uint32_t kernel_version = 0x20305;
  std::uint32_t kernel_config = 0x400;
  bool no_extension = false;
  std::vector<ContextSpec> contexts;  // one entry per xid, later wins
  std::uint32_t start_xid = 0;
  std::vector<FailRule> failures;     // checked in this order
  std::string log_path;
  std::vector<Bind> binds;
  CallStep caller_dies_at = CallStep::none;
  // How many reads and writes of callers' memory one guest context may have
  // under way (setting "memory-jobs-per-context", scenario files only, for
  // tests: a few stalled calls reach it); empty: kMaxContextMemoryJobs.
  std::optional<std::size_t> memory_jobs_per_context;
};

// The settings, one row each: its name, accepted as "--name[=value]" on the
// command line (when `option`) and as a line "name[ value]" or
// "name[=value]" of a scenario file, and its parser, which applies the value
// (empty when the setting takes none) and returns what is wrong with it, or
// nothing. "scenario", "help" and "version" are the command line's own and
// not in this table.
struct SettingInfo {
  std::string_view name;
  bool takes_value;
  bool option;
  std::string (*apply)(Scenario& scenario, std::string_view value);
};
std::span<const SettingInfo> settings();

// What is wrong with the settings taken together (the scripted ending of a
// context acts on the memory backend alone), or an empty string.
std::string check_scenario(const Scenario& scenario);

// Applies one setting. Returns an empty string, or what is wrong with it.
std::string apply_setting(Scenario& scenario, std::string_view name,
                          std::optional<std::string_view> value);

struct SettingLine {
  std::size_t line = 0;  // 1-based
  std::string_view name;
  std::optional<std::string_view> value;
};

// Splits a scenario file into its settings: one per line, blank lines and
// lines starting with "#" skipped, surrounding blanks ignored. The name ends
// at the first blank or "=", the value is the rest without leading blanks.
std::vector<SettingLine> split_scenario(std::string_view text);

// "XID[,name=NAME][,ends=empty|never|waited|after:SECONDS][,wait-result=N]"
std::string parse_context_spec(std::string_view text, ContextSpec& decl);

}  // namespace ctxsim
