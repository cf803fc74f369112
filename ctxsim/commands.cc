// SPDX-License-Identifier: ISC
// What each command of the context call does (its row in wire.h says which
// record it has), and the reading and logging of its record.
#include "ctxsim/commands.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ctxsim/access.h"
#include "ctxsim/log.h"
#include "cgroupkit/process.h"
#include "runtime/owned_fd.h"
#include "runtime/runtime.h"

namespace ctxsim {
namespace {

// The answer of a command that has no value: 0, or the error.
Answer fail(int error) { return Answer{0, error, false}; }

template <typename T>
T field_at(std::span<const unsigned char> record, std::size_t at) {
  T value;
  std::memcpy(&value, record.data() + at, sizeof value);
  return value;
}

Answer answer_version(Kernel& kernel, const Call&) {
  return Answer{static_cast<std::int32_t>(kernel.scenario().kernel_version), 0, false};
}

Answer answer_config(Kernel& kernel, const Call&) {
  return Answer{static_cast<std::int32_t>(kernel.scenario().kernel_config), 0, false};
}

Answer get_ctx_name(Kernel& kernel, const Call& call) {
  std::string name;
  if (int error = kernel.contexts().name(call.id, name); error != 0) return fail(error);
  if (field_at<std::uint32_t>(call.record, 0) != 0) return fail(EINVAL);
  call.write.address = call.record_address + 4;
  call.write.size = kMaxNameLength + 1;
  call.write.bytes.fill(0);
  std::memcpy(call.write.bytes.data(), name.data(), std::min(name.size(), kMaxNameLength));
  call.line += ",\"name\":";
  append_json_string(call.line, name);
  return Answer{};
}

Answer get_ctx_info(Kernel& kernel, const Call& call) {
  if (!kernel.contexts().exists(call.id)) return fail(ESRCH);
  std::int32_t info[2] = {static_cast<std::int32_t>(call.id), kernel.contexts().first_process(call.id)};
  call.write.address = call.record_address;
  call.write.size = sizeof info;
  std::memcpy(call.write.bytes.data(), info, sizeof info);
  return Answer{};
}

// A process of another context is out of reach from inside one.
Answer get_task_xid(Kernel& kernel, const Call& call) {
  if (call.id == 0) return Answer{static_cast<std::int64_t>(call.caller_xid), 0, false};
  if (call.id > static_cast<std::uint32_t>(INT_MAX) || !kernel.proc_is_ours()) return fail(ESRCH);
  pid_t pid = cgroupkit::tgid_of(static_cast<pid_t>(call.id));
  if (pid <= 0) return fail(ESRCH);
  std::optional<std::uint32_t> xid = kernel.contexts().context_of(pid);
  if (!xid) return fail(ESRCH);
  if (int error = reach_error(Op::get_task_xid, call.caller_xid, *xid); error != 0) return fail(error);
  return Answer{static_cast<std::int64_t>(*xid), 0, false};
}

Answer ctx_migrate(Kernel& kernel, const Call& call) { return fail(kernel.contexts().migrate(call.tgid, call.id)); }

Answer signal_ctx(Kernel& kernel, const Call& call) {
  if (!kernel.contexts().exists(call.id)) return fail(ESRCH);
  auto selector = field_at<std::int32_t>(call.record, 0);
  auto signal = field_at<std::int32_t>(call.record, 4);
  if (signal < 0 || signal > cgroupkit::kLastSignal) return fail(EINVAL);
  if (selector != 0 && selector != 1) return fail(EINVAL);
  // A caller inside the context is signalled too: after its answer.
  if (call.caller_xid == call.id && call.id > 1) {
    call.signal_after = SignalAfter{call.id, selector, signal};
    return Answer{};
  }
  return fail(kernel.contexts().signal(call.id, selector, signal));
}

// Held back until the context ends (its end comes from the backend).
Answer wait_exit(Kernel& kernel, const Call& call) {
  if (int error = kernel.contexts().wait(call.id); error != 0) return fail(error);
  return Answer{0, 0, true};
}

// The device node a mapping record names, resolved in the caller's root
// (its /proc/PID/root, confined there: a guest's links cannot lead out).
int device_of(const Call& call, DeviceRequest& device) {
  // The device's path, the record's first, read with the record.
  if (field_at<std::uint64_t>(call.record, 0) == 0 || call.paths.empty()) return EINVAL;
  const std::string& path = call.paths.front();
  std::string root = "/proc/" + std::to_string(call.tgid) + "/root";
  quarnkit::OwnedFd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return ESRCH;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  quarnkit::OwnedFd node(static_cast<int>(syscall(SYS_openat2, root_fd.get(), path.c_str(), &how, sizeof how)));
  if (!node.valid()) return errno;
  struct stat info{};
  if (fstat(node.get(), &info) != 0) return errno;
  if (!S_ISCHR(info.st_mode) && !S_ISBLK(info.st_mode)) return ENODEV;
  device.character = S_ISCHR(info.st_mode);
  device.major = major(info.st_rdev);
  device.minor = minor(info.st_rdev);
  device.flags = field_at<std::uint32_t>(call.record, 16);
  return 0;
}

// Mappings act where the backend gates devices, and are taken note of
// (in the log) elsewhere.
Answer set_mapping(Kernel& kernel, const Call& call) {
  DeviceRequest device;
  if (kernel.contexts().gates_devices())
    if (int error = device_of(call, device); error != 0) return fail(error);
  return fail(kernel.contexts().set_device(call.id, device));
}

Answer unset_mapping(Kernel& kernel, const Call& call) {
  DeviceRequest device;
  if (kernel.contexts().gates_devices())
    if (int error = device_of(call, device); error != 0) return fail(error);
  return fail(kernel.contexts().unset_device(call.id, device));
}

Answer set_cflags(Kernel& kernel, const Call& call) {
  return fail(kernel.contexts().set_flags(call.id, field_at<std::uint64_t>(call.record, 0),
                                          field_at<std::uint64_t>(call.record, 8)));
}

struct OpBehaviour {
  Op op;
  Behaviour behaviour;
};

constexpr OpBehaviour kBehaviours[] = {
    {Op::kernel_version, answer_version}, {Op::kernel_config, answer_config},
    {Op::get_ctx_name, get_ctx_name},     {Op::set_mapping, set_mapping},
    {Op::unset_mapping, unset_mapping},   {Op::ctx_migrate, ctx_migrate},
    {Op::signal_ctx, signal_ctx},         {Op::get_task_xid, get_task_xid},
    {Op::get_ctx_info, get_ctx_info},     {Op::wait_exit, wait_exit},
    {Op::set_cflags, set_cflags},
};

using K = FieldKind;

// Adds one field; a path field takes the next path read. False after a
// path that failed: the fields after it were never read.
bool append_field(const Field& field, std::span<const unsigned char> record, std::span<const PathRead>& paths,
                  std::string& line) {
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
      if (paths.empty()) return false;
      const PathRead& path = paths.front();
      paths = paths.subspan(1);
      line += ",\"";
      line += field.key;
      line += "\":";
      if (!path.present || path.error != 0) {
        line += "null";  // unreadable: logged as a missing path, and the call fails
        return path.error == 0;
      }
      append_json_string(line, path.text);
      break;
    }
  }
  return true;
}

}  // namespace

Behaviour behaviour_of(Op op) {
  for (const OpBehaviour& row : kBehaviours)
    if (row.op == op) return row.behaviour;
  return nullptr;
}

int read_record(const Command& command, const CallerMemory& memory, std::uint64_t address,
                std::span<unsigned char> record, std::vector<PathRead>& paths) {
  paths.clear();
  if (command.record_size == 0) return 0;
  if (memory.read(address, record.data(), command.record_size) != 0) return errno;
  for (const Field& field : command.fields) {
    if (field.kind != K::path) continue;
    PathRead& path = paths.emplace_back();
    std::uint64_t pointer = field_at<std::uint64_t>(record, field.at);
    path.present = pointer != 0;
    if (path.present && memory.read_path(pointer, path.text) != 0) path.error = errno;
    if (path.error != 0) return path.error;
  }
  return 0;
}

void log_record(const Command& command, std::span<const unsigned char> record, std::span<const PathRead> paths,
                std::string& line) {
  if (command.record_size == 0) return;
  for (const Field& field : command.fields)
    if (!append_field(field, record, paths, line)) return;
}

}  // namespace ctxsim
