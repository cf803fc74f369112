// SPDX-License-Identifier: ISC
// The context system call as it crosses from a caller to ctxsim: the call's
// number, the command words and their operations, each command's record and
// the fields of it that a log line shows. Pure data, shared by the
// simulator, its scenario parser and its tests.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/wire.h: for code that links ctxsim_core"
#endif

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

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
// row in the command table below gives its name).
std::optional<Op> op_named(std::string_view name);
// The name logged for a command word ("unknown" for words not in the table).
std::string_view op_name(std::uint32_t command);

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
};

// Short names for the rows below.
namespace log_as {
inline constexpr FieldKind u32 = FieldKind::u32, i32 = FieldKind::i32, u64 = FieldKind::u64,
                           path = FieldKind::path, i32_pair = FieldKind::i32_pair;
}  // namespace log_as

// The command table: one row per command word (ctx_migrate has two, without
// and with a record). Adding a command is a row here, its name in Op and
// its behaviour in commands.h.
inline constexpr Command kCommands[] = {
    {"kernel_version", 0x00000000, Op::kernel_version, 0, {}},
    {"kernel_config", 0x00010000, Op::kernel_config, 0, {}},
    {"get_ctx_name", 0x02020000, Op::get_ctx_name, 4, {{{"which", log_as::u32, 0}}}},
    {"set_mapping", 0x06010000, Op::set_mapping, 20,
     {{{"device", log_as::path, 0}, {"target", log_as::path, 8}, {"flags", log_as::u32, 16}}}},
    {"unset_mapping", 0x06020000, Op::unset_mapping, 20,
     {{{"device", log_as::path, 0}, {"target", log_as::path, 8}, {"flags", log_as::u32, 16}}}},
    {"ctx_migrate", kMigrateWithoutRecord, Op::ctx_migrate, 0, {}},
    {"ctx_migrate", kMigrateWithRecord, Op::ctx_migrate, 8, {{{"migrate_flags", log_as::u64, 0}}}},
    {"signal_ctx", 0x0c010000, Op::signal_ctx, 8, {{{"selector", log_as::i32, 0}, {"signal", log_as::i32, 4}}}},
    {"get_task_xid", 0x2e010000, Op::get_task_xid, 0, {}},
    {"get_ctx_info", 0x2e050000, Op::get_ctx_info, 0, {}},
    {"wait_exit", 0x30630000, Op::wait_exit, 8, {{{"wait", log_as::i32_pair, 0}}}},
    {"set_cflags", 0x34020000, Op::set_cflags, 16, {{{"values", log_as::u64, 0}, {"mask", log_as::u64, 8}}}},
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

// The row of a command word, or null for a word ctxsim does not know.
constexpr const Command* find_command(std::uint32_t word) {
  for (const Command& command : kCommands)
    if (command.word == word) return &command;
  return nullptr;
}

}  // namespace ctxsim
