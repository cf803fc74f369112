// SPDX-License-Identifier: ISC
// What each command of the context call does (its row in commands.h says
// which function), and the reading and logging of its record.
#include "ctxsim/commands.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ctxsim/caller_memory.h"
#include "ctxsim/log.h"
#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {
namespace {

Answer fail(int error) { return Answer{0, error, false}; }

template <typename T>
T field_at(std::span<const unsigned char> record, std::size_t at) {
  T value;
  std::memcpy(&value, record.data() + at, sizeof value);
  return value;
}

}  // namespace

Answer answer_version(Supervisor& kernel, const Call&) {
  return Answer{static_cast<std::int32_t>(kernel.scenario().kernel_version), 0, false};
}

Answer answer_config(Supervisor& kernel, const Call&) {
  return Answer{static_cast<std::int32_t>(kernel.scenario().kernel_config), 0, false};
}

// Mappings and flags are taken note of (in the log) and nothing more.
Answer accept(Supervisor&, const Call&) { return Answer{}; }

Answer get_ctx_name(Supervisor& kernel, const Call& call) {
  const Context* context = kernel.live_context(call.id);
  if (context == nullptr) return fail(ESRCH);
  if (field_at<std::uint32_t>(call.record, 0) != 0) return fail(EINVAL);
  char text[kMaxNameLength + 1] = {};
  std::memcpy(text, context->decl.name.data(), context->decl.name.size());
  if (!kernel.valid(call.notif.id)) return fail(ESRCH);
  if (!write_memory(call.tid, call.notif.data.args[2] + 4, text, sizeof text)) return fail(EFAULT);
  call.line += ",\"name\":";
  append_json_string(call.line, context->decl.name);
  return Answer{};
}

Answer get_ctx_info(Supervisor& kernel, const Call& call) {
  if (kernel.live_context(call.id) == nullptr) return fail(ESRCH);
  std::int32_t info[2] = {static_cast<std::int32_t>(call.id), kernel.first_process(call.id)};
  if (!kernel.valid(call.notif.id)) return fail(ESRCH);
  if (!write_memory(call.tid, call.notif.data.args[2], info, sizeof info)) return fail(EFAULT);
  return Answer{};
}

Answer get_task_xid(Supervisor& kernel, const Call& call) {
  pid_t pid = call.tgid;
  if (call.id != 0) {
    if (call.id > static_cast<std::uint32_t>(INT_MAX)) return fail(ESRCH);
    pid = tgid_of(static_cast<pid_t>(call.id));
    if (pid <= 0) return fail(ESRCH);
  }
  std::optional<std::uint32_t> xid = kernel.context_of(pid);
  if (!xid) return fail(ESRCH);
  return Answer{static_cast<std::int64_t>(*xid), 0, false};
}

Answer ctx_migrate(Supervisor& kernel, const Call& call) {
  kernel.migrate(call.tgid, call.id);
  return Answer{};
}

// Selector 0: every process of the context; 1: its oldest one.
Answer signal_ctx(Supervisor& kernel, const Call& call) {
  if (kernel.live_context(call.id) == nullptr) return fail(ESRCH);
  auto selector = field_at<std::int32_t>(call.record, 0);
  auto signal = field_at<std::int32_t>(call.record, 4);
  if (signal < 0 || signal > SIGRTMAX) return fail(EINVAL);
  if (selector != 0 && selector != 1) return fail(EINVAL);
  std::vector<pid_t> targets = kernel.members(call.id);
  if (selector == 1 && !targets.empty()) targets = {kernel.first_process(call.id)};
  for (pid_t pid : targets) kernel.signal(pid, signal);
  return Answer{};
}

// Held back until the context ends (see Supervisor::end_context).
Answer wait_exit(Supervisor& kernel, const Call& call) {
  if (kernel.live_context(call.id) == nullptr) return fail(ESRCH);
  return Answer{0, 0, true};
}

namespace {

struct OpBehaviour {
  Op op;
  Behaviour behaviour;
};

// Mappings and flags are taken note of (in the log) and nothing more.
constexpr OpBehaviour kBehaviours[] = {
    {Op::kernel_version, answer_version}, {Op::kernel_config, answer_config},
    {Op::get_ctx_name, get_ctx_name},     {Op::set_mapping, accept},
    {Op::unset_mapping, accept},          {Op::ctx_migrate, ctx_migrate},
    {Op::signal_ctx, signal_ctx},         {Op::get_task_xid, get_task_xid},
    {Op::get_ctx_info, get_ctx_info},     {Op::wait_exit, wait_exit},
    {Op::set_cflags, accept},
};

}  // namespace

Behaviour behaviour_of(Op op) {
  for (const OpBehaviour& row : kBehaviours)
    if (row.op == op) return row.behaviour;
  return nullptr;
}

namespace {

using K = FieldKind;

// Adds one field; returns 0, or the error of a path that cannot be read.
int append_field(const Field& field, pid_t tid, std::span<const unsigned char> record, std::string& line) {
  switch (field.kind) {
    case K::none: break;
    case K::u32: append_json_field_u(line, field.key, field_at<std::uint32_t>(record, field.at)); break;
    case K::i32: append_json_field(line, field.key, field_at<std::int32_t>(record, field.at)); break;
    case K::u64: append_json_field_u(line, field.key, field_at<std::uint64_t>(record, field.at)); break;
    case K::i32_pair:
      append_json_pair(line, field.key, field_at<std::int32_t>(record, field.at),
                       field_at<std::int32_t>(record, field.at + 4));
      break;
    case K::path: {
      line += ",\"";
      line += field.key;
      line += "\":";
      std::uint64_t pointer = field_at<std::uint64_t>(record, field.at);
      std::string path;
      int error = pointer == 0 ? 0 : read_path(tid, pointer, path);
      if (pointer == 0 || error != 0) {
        line += "null";  // unreadable: logged as a missing path, and the call fails
        return error;
      }
      append_json_string(line, path);
      break;
    }
  }
  return 0;
}

}  // namespace

int read_record(const Command& command, pid_t tid, std::uint64_t address, std::span<unsigned char> record,
                std::string& line) {
  if (command.record_size == 0) return 0;
  if (!read_memory(tid, address, record.data(), command.record_size)) return EFAULT;
  for (const Field& field : command.fields)
    if (int error = append_field(field, tid, record, line); error != 0) return error;
  return 0;
}

}  // namespace ctxsim
