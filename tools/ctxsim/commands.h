// The commands of the context call, one row each: the command word, the
// operation's name, the caller's record, the record's fields in the log line
// and what the command does.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <array>
#include <iterator>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/ctxsim/scenario.h"

namespace ctxsim {

class Supervisor;
struct Answer;

// One call as the command's behaviour sees it.
struct Call {
  const seccomp_notif& notif;
  pid_t tid;   // the calling thread
  pid_t tgid;  // its process
  std::uint32_t id;
  std::span<const unsigned char> record;  // as read from the caller
  std::string& line;                      // the log line, for fields known only now
};

// How a record field is logged: "key":value at byte `at` of the record.
enum class FieldKind : unsigned char {
  none,
  u32,
  i32,
  u64,
  path,      // a pointer to a NUL-terminated path, or null
  i32_pair,  // two i32 as a JSON array
};
struct Field {
  std::string_view key;
  FieldKind kind = FieldKind::none;
  unsigned char at = 0;
};

// The largest record of any command.
inline constexpr std::size_t kMaxRecordSize = 24;

struct Command {
  std::string_view name;
  std::uint32_t word;
  Op op;
  std::size_t record_size;  // bytes read at the call's third argument
  std::array<Field, 3> fields;
  Answer (*perform)(Supervisor& kernel, const Call& call);
};

// What the commands do (commands.cc): each answers the call, or holds it
// back (Answer::pending).
Answer answer_version(Supervisor& kernel, const Call& call);
Answer answer_config(Supervisor& kernel, const Call& call);
Answer accept(Supervisor& kernel, const Call& call);
Answer get_ctx_name(Supervisor& kernel, const Call& call);
Answer get_ctx_info(Supervisor& kernel, const Call& call);
Answer get_task_xid(Supervisor& kernel, const Call& call);
Answer ctx_migrate(Supervisor& kernel, const Call& call);
Answer signal_ctx(Supervisor& kernel, const Call& call);
Answer wait_exit(Supervisor& kernel, const Call& call);

// Short names for the rows below.
namespace log_as {
inline constexpr FieldKind u32 = FieldKind::u32, i32 = FieldKind::i32, u64 = FieldKind::u64,
                           path = FieldKind::path, i32_pair = FieldKind::i32_pair;
}  // namespace log_as

// The command table: one row per command word (ctx_migrate has two, without
// and with a record). Adding a command is a row here, its function above and
// its name in Op.
inline constexpr Command kCommands[] = {
    {"kernel_version", 0x00000000, Op::kernel_version, 0, {}, answer_version},
    {"kernel_config", 0x00010000, Op::kernel_config, 0, {}, answer_config},
    {"get_ctx_name", 0x02020000, Op::get_ctx_name, 4, {{{"which", log_as::u32, 0}}}, get_ctx_name},
    {"set_mapping", 0x06010000, Op::set_mapping, 20,
     {{{"device", log_as::path, 0}, {"target", log_as::path, 8}, {"flags", log_as::u32, 16}}}, accept},
    {"unset_mapping", 0x06020000, Op::unset_mapping, 20,
     {{{"device", log_as::path, 0}, {"target", log_as::path, 8}, {"flags", log_as::u32, 16}}}, accept},
    {"ctx_migrate", kMigrateWithoutRecord, Op::ctx_migrate, 0, {}, ctx_migrate},
    {"ctx_migrate", kMigrateWithRecord, Op::ctx_migrate, 8, {{{"migrate_flags", log_as::u64, 0}}}, ctx_migrate},
    {"signal_ctx", 0x0c010000, Op::signal_ctx, 8, {{{"selector", log_as::i32, 0}, {"signal", log_as::i32, 4}}}, signal_ctx},
    {"get_task_xid", 0x2e010000, Op::get_task_xid, 0, {}, get_task_xid},
    {"get_ctx_info", 0x2e050000, Op::get_ctx_info, 0, {}, get_ctx_info},
    {"wait_exit", 0x30630000, Op::wait_exit, 8, {{{"wait", log_as::i32_pair, 0}}}, wait_exit},
    {"set_cflags", 0x34020000, Op::set_cflags, 16, {{{"values", log_as::u64, 0}, {"mask", log_as::u64, 8}}}, accept},
};

// Every field lies inside its record, every record inside kMaxRecordSize.
constexpr bool fields_fit() {
  for (const Command& command : kCommands)
    for (const Field& field : command.fields) {
      std::size_t size = field.kind == FieldKind::u32 || field.kind == FieldKind::i32 ? 4 : 8;
      if (field.kind != FieldKind::none && field.at + size > command.record_size) return false;
    }
  for (const Command& command : kCommands)
    if (command.record_size > kMaxRecordSize) return false;
  return true;
}
static_assert(fields_fit());

// The names and words alone, for the scenario parser and the log lines:
// taken from the table at compile time, so they need none of the functions.
struct Operation {
  std::string_view name;
  std::uint32_t word;
  Op op;
};
inline constexpr auto kOperations = [] {
  std::array<Operation, std::size(kCommands)> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {kCommands[i].name, kCommands[i].word, kCommands[i].op};
  return rows;
}();

// The row of a command word, or null for a word ctxsim does not know.
const Command* find_command(std::uint32_t word);

// Reads the call's record into `record` (command.record_size bytes) and
// adds its fields to the log line. Returns 0, or the error the call fails
// with (a bad record, an unreadable path).
int read_record(const Command& command, pid_t tid, std::uint64_t address, std::span<unsigned char> record,
                std::string& line);

}  // namespace ctxsim
