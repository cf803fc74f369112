// The scenario ctxsim plays: which kernel it pretends to be, the contexts it
// knows, the failures it injects. Everything here is pure: settings come in
// as text (from the command line or a scenario file) and leave as a plain
// record, so the parser is testable with tables and fuzzable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctxsim {

// The context system call: its number and the operations ctxsim answers.
inline constexpr long kContextSyscall = 236;

enum class Op : unsigned char {
  kernel_version,
  kernel_config,
  get_ctx_name,
  set_mapping,
  unset_mapping,
  ctx_migrate,
  signal_ctx,
  get_task_xid,
  get_ctx_info,
  wait_exit,
  set_cflags,
  unknown,
};

inline constexpr std::uint32_t kMigrateWithRecord = 0x0b010001;
inline constexpr std::uint32_t kMigrateWithoutRecord = 0x0b010000;

// The operation a name stands for in a --fail rule (each command word's
// row in the command table, tools/ctxsim/commands.cc, gives its name).
std::optional<Op> op_named(std::string_view name);
// The name logged for a command word ("unknown" for words not in the table).
std::string_view op_name(std::uint32_t command);

// Error numbers by name ("ESRCH") or number ("3"), 1 to 4095.
std::optional<int> parse_errno(std::string_view text);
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

struct Scenario {
  std::uint32_t kernel_version = 0x20305;
  std::uint32_t kernel_config = 0x400;
  bool no_extension = false;
  std::vector<ContextSpec> contexts;  // one entry per xid, later wins
  std::uint32_t start_xid = 0;
  std::vector<FailRule> failures;     // checked in this order
  std::string log_path;
  std::vector<Bind> binds;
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

// Reads a number like strtoul with base 0 ("0x1f", "017", "42"), the whole
// text, no sign, no blanks, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// "XID[,name=NAME][,ends=empty|never|waited|after:SECONDS][,wait-result=N]"
std::string parse_context_spec(std::string_view text, ContextSpec& decl);

// ---- Log lines ------------------------------------------------------------

// Appends `bytes` as a JSON string (quotes included): quote, backslash and
// control bytes escaped, everything else copied as it is.
void append_json_string(std::string& out, std::string_view bytes);
void append_json_field(std::string& out, std::string_view key, std::int64_t value);
void append_json_field_u(std::string& out, std::string_view key, std::uint64_t value);

// "key":[first,second]
void append_json_pair(std::string& out, std::string_view key, std::int64_t first, std::int64_t second);

// The start of a log line: {"pid":P,"op":"NAME","cmd":"0xXXXXXXXX","id":ID
void append_log_head(std::string& line, long pid, std::uint32_t command, std::uint32_t id);
std::string log_line_head(long pid, std::uint32_t command, std::uint32_t id);
// The end: ,"result":R[,"errno":"NAME"]}\n  (error 0 means success)
void append_log_result(std::string& line, std::int64_t result, int error);

}  // namespace ctxsim
