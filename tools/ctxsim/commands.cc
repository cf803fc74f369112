// What each command of the context call reads from its record, logs and
// answers.
#include <signal.h>

#include <climits>
#include <cstring>

#include "tools/ctxsim/proc.h"
#include "tools/ctxsim/simulation.h"

namespace ctxsim {

// Reads the argument record of the call and adds its fields to the log
// line. Returns 0, or the error the call fails with (bad record).
int Supervisor::read_record(const seccomp_notif& notif, pid_t tid, Op op, std::string& line,
                            std::vector<unsigned char>& record) {
  // The command word is the low 32 bits of the first argument, and the record's address is the
  // third argument.
  std::uint32_t command = static_cast<std::uint32_t>(notif.data.args[0]);
  std::uint64_t address = notif.data.args[2];
  std::size_t size = 0;
  switch (op) {
    case Op::get_ctx_name: size = 4; break;
    case Op::set_mapping:
    case Op::unset_mapping: size = 20; break;
    // One Op covers both migrate words: only kMigrateWithRecord reads 8 bytes, while
    // kMigrateWithoutRecord reads nothing and logs no field.
    case Op::ctx_migrate: size = command == kMigrateWithRecord ? 8 : 0; break;
    case Op::signal_ctx:
    case Op::wait_exit: size = 8; break;
    case Op::set_cflags: size = 16; break;
    default: break;
  }
  // Operations without a record leave `record` empty and the line unchanged, so perform reads
  // `record` only for get_ctx_name (4 bytes) and signal_ctx (8 bytes).
  if (size == 0) return 0;
  record.assign(size, 0);
  // read_memory refuses address 0, so a null record pointer fails with EFAULT before any field is
  // logged.
  if (!read_memory(tid, address, record.data(), size)) return EFAULT;
  // memcpy reads fields at any byte offset without alignment concerns, in the host's byte order.
  auto u32 = [&](std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, record.data() + at, 4);
    return value;
  };
  auto i32 = [&](std::size_t at) { return static_cast<std::int32_t>(u32(at)); };
  auto u64 = [&](std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, record.data() + at, 8);
    return value;
  };
  switch (op) {
    case Op::get_ctx_name: append_json_field_u(line, "which", u32(0)); break;
    case Op::set_mapping:
    case Op::unset_mapping: {
      std::string paths[2];
      for (int i = 0; i < 2; ++i) {
        line += i == 0 ? ",\"device\":" : ",\"target\":";
        std::uint64_t pointer = u64(static_cast<std::size_t>(i) * 8);
        // A null path pointer is logged as null and is not an error; the call goes on.
        if (pointer == 0) {
          line += "null";
          continue;
        }
        // A failed device path returns at once, so that line ends with "device":null and has no
        // target or flags field; the error is EFAULT or ENAMETOOLONG from read_path.
        if (int error = read_path(tid, pointer, paths[i]); error != 0) {
          line += "null";  // unreadable; the call fails with the error
          return error;
        }
        append_json_string(line, paths[i]);
      }
      append_json_field_u(line, "flags", u32(16));
      break;
    }
    case Op::ctx_migrate: append_json_field_u(line, "migrate_flags", u64(0)); break;
    case Op::signal_ctx:
      append_json_field(line, "selector", i32(0));
      append_json_field(line, "signal", i32(4));
      break;
    case Op::wait_exit:
      line += ",\"wait\":[" + std::to_string(i32(0)) + "," + std::to_string(i32(4)) + "]";
      break;
    case Op::set_cflags:
      append_json_field_u(line, "values", u64(0));
      append_json_field_u(line, "mask", u64(8));
      break;
    default: break;
  }
  return 0;
}

// handle_call reaches this only when no_extension is off, no injected failure matched and the
// record was read; the result goes in value or error, and pending holds the call back.
Answer Supervisor::perform(const seccomp_notif& notif, pid_t tid, pid_t tgid, Op op, std::uint32_t id,
                           const std::vector<unsigned char>& record, std::string& line) {
  auto fail = [](int error) { return Answer{0, error, false}; };
  switch (op) {
    case Op::kernel_version:
      // The 32-bit setting is cast to int32 before widening, so 0x80000000 would be answered as
      // -2147483648.
      return Answer{static_cast<std::int32_t>(scenario_.kernel_version), 0, false};
    case Op::kernel_config:
      return Answer{static_cast<std::int32_t>(scenario_.kernel_config), 0, false};
    case Op::set_mapping:
    case Op::unset_mapping:
    case Op::set_cflags:
      return Answer{};
    case Op::get_ctx_name: {
      const Context* context = live_context(id);
      if (context == nullptr) return fail(ESRCH);
      std::uint32_t which;
      std::memcpy(&which, record.data(), 4);
      if (which != 0) return fail(EINVAL);
      // Zero-filled and one byte longer than the longest name, so the 65 bytes written after
      // `which` always end in a NUL.
      char text[kMaxNameLength + 1] = {};
      std::memcpy(text, context->decl.name.data(), context->decl.name.size());
      // Checked again just before writing, so nothing is written into a thread whose call has
      // already gone.
      if (!valid(notif.id)) return fail(ESRCH);
      if (!write_memory(tid, notif.data.args[2] + 4, text, sizeof text)) return fail(EFAULT);
      line += ",\"name\":";
      append_json_string(line, context->decl.name);
      return Answer{};
    }
    case Op::get_ctx_info: {
      if (live_context(id) == nullptr) return fail(ESRCH);
      // The context's id and its oldest member's pid, or -1 when it has no member.
      std::int32_t info[2] = {static_cast<std::int32_t>(id), first_process(id)};
      if (!valid(notif.id)) return fail(ESRCH);
      if (!write_memory(tid, notif.data.args[2], info, sizeof info)) return fail(EFAULT);
      return Answer{};
    }
    case Op::get_task_xid: {
      pid_t pid = tgid;
      // An id of 0 means the caller's own process; any other id is a thread id mapped to its
      // process.
      if (id != 0) {
        if (id > static_cast<std::uint32_t>(INT_MAX)) return fail(ESRCH);
        pid = tgid_of(static_cast<pid_t>(id));
        if (pid <= 0) return fail(ESRCH);
      }
      std::optional<std::uint32_t> xid = context_of(pid);
      // Empty only when the pid's own /proc stat cannot be read; an untracked ancestry gives
      // context 0.
      if (!xid) return fail(ESRCH);
      return Answer{static_cast<std::int64_t>(*xid), 0, false};
    }
    case Op::ctx_migrate:
      // Never fails: migrate creates the context, or revives an ended one.
      migrate(tgid, id);
      return Answer{};
    case Op::signal_ctx: {
      if (live_context(id) == nullptr) return fail(ESRCH);
      std::int32_t selector, signal;
      std::memcpy(&selector, record.data(), 4);
      std::memcpy(&signal, record.data() + 4, 4);
      if (signal < 0 || signal > SIGRTMAX) return fail(EINVAL);
      // Selector 0 signals every member, 1 only the oldest.
      if (selector != 0 && selector != 1) return fail(EINVAL);
      std::vector<pid_t> targets = members(id);
      if (selector == 1 && !targets.empty()) targets = {first_process(id)};
      // members returns only pids recorded in processes_, so the lookup finds an existing entry.
      for (pid_t pid : targets) pidfd_send_signal(processes_[pid].pidfd, signal);
      return Answer{};
    }
    case Op::wait_exit:
      if (live_context(id) == nullptr) return fail(ESRCH);
      // handle_call queues a Waiter, and end_context answers it with the context's wait_result.
      return Answer{0, 0, true};
    case Op::unknown:
      break;
  }
  // Op::unknown, for any word not in the table, ends here with ENOSYS.
  return fail(ENOSYS);
}

}  // namespace ctxsim
