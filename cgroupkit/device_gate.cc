// SPDX-License-Identifier: ISC
// The device gate through raw bpf(2) calls: a cgroup device program,
// assembled here, looks the device up in a hash map and lets an access
// through only when the entry holds every bit the access asks for.
#include "cgroupkit/device_gate.h"

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "runtime/owned_fd.h"

namespace cgroupkit::devices {

using quarnkit::OwnedFd;
namespace {

static_assert(kMknod == BPF_DEVCG_ACC_MKNOD && kRead == BPF_DEVCG_ACC_READ && kWrite == BPF_DEVCG_ACC_WRITE,
              "the access bits are the kernel's, passed through unchanged");
constexpr std::uint32_t kAnyAccess = kMknod | kRead | kWrite;
constexpr std::uint32_t kReadWrite = kRead | kWrite;

// The map's key as the program builds it on its stack, and its value.
struct Key {
  std::uint32_t type;  // BPF_DEVCG_DEV_CHAR or BPF_DEVCG_DEV_BLOCK
  std::uint32_t major;
  std::uint32_t minor;
};
static_assert(sizeof(Key) == 12);
using Value = std::uint32_t;  // the access bits allowed

// Object names are at most 15 characters; they show which program and map
// are ours in the kernel's lists.
constexpr char kProgramName[] = "quarnkit_gate";
constexpr char kMapName[] = "quarnkit_devs";
constexpr char kLicense[] = "GPL";
// Programs attached to one directory that are looked through for the gate:
// the gate and those a runtime inside the guest added beside it.
constexpr std::uint32_t kMaxAttached = 64;
// The verifier's log of a failed load, kept for the message: the gate's
// program is short, so its log is too.
constexpr std::size_t kLogSize = 64 * 1024;

struct Allowed {
  Device device;
  std::uint32_t access;
};

// The nodes container runtimes allow by default.
constexpr Allowed kBaseline[] = {
    {{DeviceType::character, 1, 3}, kAnyAccess},           // null
    {{DeviceType::character, 1, 5}, kAnyAccess},           // zero
    {{DeviceType::character, 1, 7}, kAnyAccess},           // full
    {{DeviceType::character, 1, 8}, kAnyAccess},           // random
    {{DeviceType::character, 1, 9}, kAnyAccess},           // urandom
    {{DeviceType::character, 5, 0}, kAnyAccess},           // tty
    {{DeviceType::character, 5, 2}, kAnyAccess},           // ptmx
    {{DeviceType::character, 136, kAnyMinor}, kReadWrite},  // pseudo-terminals
};

// ---- The program ---------------------------------------------------------

enum Register : std::uint8_t { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10 };

constexpr bpf_insn instruction(int code, std::uint8_t dst, std::uint8_t src, int off, std::int32_t imm) {
  bpf_insn insn{};
  insn.code = static_cast<std::uint8_t>(code);
  insn.dst_reg = dst;
  insn.src_reg = src;
  insn.off = static_cast<std::int16_t>(off);
  insn.imm = imm;
  return insn;
}
constexpr bpf_insn move(Register dst, Register src) { return instruction(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn move(Register dst, std::int32_t imm) {
  return instruction(BPF_ALU64 | BPF_MOV | BPF_K, dst, R0, 0, imm);
}
constexpr bpf_insn alu(int op, Register dst, std::int32_t imm) {
  return instruction(BPF_ALU64 | op | BPF_K, dst, R0, 0, imm);
}
constexpr bpf_insn alu(int op, Register dst, Register src) { return instruction(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
// dst = *(u32 *)(src + off)
constexpr bpf_insn load_word(Register dst, Register src, std::size_t off) {
  return instruction(BPF_LDX | BPF_MEM | BPF_W, dst, src, static_cast<int>(off), 0);
}
// *(u32 *)(dst + off) = src
constexpr bpf_insn store_word(Register dst, int off, Register src) {
  return instruction(BPF_STX | BPF_MEM | BPF_W, dst, src, off, 0);
}
// *(u32 *)(dst + off) = imm
constexpr bpf_insn store_word(Register dst, int off, std::uint32_t imm) {
  return instruction(BPF_ST | BPF_MEM | BPF_W, dst, R0, off, static_cast<std::int32_t>(imm));
}
// if (dst OP imm) skip `off` instructions
constexpr bpf_insn jump(int op, Register dst, std::int32_t imm, int off) {
  return instruction(BPF_JMP | op | BPF_K, dst, R0, off, imm);
}
constexpr bpf_insn jump(int op, Register dst, Register src, int off) {
  return instruction(BPF_JMP | op | BPF_X, dst, src, off, 0);
}
constexpr bpf_insn call(int helper) { return instruction(BPF_JMP | BPF_CALL, R0, R0, 0, helper); }
constexpr bpf_insn exit_program() { return instruction(BPF_JMP | BPF_EXIT, R0, R0, 0, 0); }
// dst = the map of descriptor `map`: one instruction in two slots.
constexpr bpf_insn load_map(Register dst, int map) {
  return instruction(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, map);
}
constexpr bpf_insn load_map_high() { return instruction(0, R0, R0, 0, 0); }

// The key lives on the stack at r10 - 12: type, major, minor.
constexpr int kKeyAt = -12;

// Jump offsets count the instructions skipped; the numbers on the right
// are the instructions' indexes.
std::array<bpf_insn, 29> gate_program(int map) {
  return {{
      move(R6, R1),                                                // 0  r6 = the device access
      load_word(R7, R6, offsetof(bpf_cgroup_dev_ctx, access_type)),  // 1
      move(R2, R7),                                                // 2
      alu(BPF_AND, R2, 0xffff),                                    // 3  the device type: low half
      store_word(R10, kKeyAt, R2),                                 // 4
      alu(BPF_RSH, R7, 16),                                        // 5  r7 = the access asked: high half
      load_word(R2, R6, offsetof(bpf_cgroup_dev_ctx, major)),      // 6
      store_word(R10, kKeyAt + 4, R2),                             // 7
      load_word(R2, R6, offsetof(bpf_cgroup_dev_ctx, minor)),      // 8
      store_word(R10, kKeyAt + 8, R2),                             // 9
      load_map(R1, map), load_map_high(),                          // 10, 11
      move(R2, R10),                                               // 12
      alu(BPF_ADD, R2, kKeyAt),                                    // 13
      call(BPF_FUNC_map_lookup_elem),                              // 14
      jump(BPF_JNE, R0, 0, 7),                                     // 15 the device's own entry: to 23
      store_word(R10, kKeyAt + 8, kAnyMinor),                      // 16 else its major's wildcard
      load_map(R1, map), load_map_high(),                          // 17, 18
      move(R2, R10),                                               // 19
      alu(BPF_ADD, R2, kKeyAt),                                    // 20
      call(BPF_FUNC_map_lookup_elem),                              // 21
      jump(BPF_JEQ, R0, 0, 5),                                     // 22 no entry: r0 = 0, to 28
      load_word(R1, R0, 0),                                        // 23 the access allowed
      alu(BPF_AND, R1, R7),                                        // 24
      move(R0, 0),                                                 // 25
      jump(BPF_JNE, R1, R7, 1),                                    // 26 a bit asked is missing: to 28
      move(R0, 1),                                                 // 27
      exit_program(),                                              // 28
  }};
}

// ---- bpf(2) ------------------------------------------------------------

// Fields the kernel does not know must be zero, so every call starts from
// a cleared record.
bpf_attr cleared() {
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  return attr;
}

int bpf(int command, bpf_attr& attr) { return static_cast<int>(syscall(SYS_bpf, command, &attr, sizeof attr)); }

std::uint64_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

Key key_of(Device device) {
  std::uint32_t type = device.type == DeviceType::block ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR;
  return Key{type, device.major, device.minor};
}

int create_map() {
  bpf_attr attr = cleared();
  attr.map_type = BPF_MAP_TYPE_HASH;
  attr.key_size = sizeof(Key);
  attr.value_size = sizeof(Value);
  attr.max_entries = kMaxDevices;
  // Entries are allocated as they are added: most contexts use a few.
  attr.map_flags = BPF_F_NO_PREALLOC;
  std::memcpy(attr.map_name, kMapName, sizeof kMapName);
  return bpf(BPF_MAP_CREATE, attr);
}

int load_once(std::span<const bpf_insn> program, const char* name, char* log, std::size_t log_size) {
  bpf_attr attr = cleared();
  attr.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  attr.insns = address(program.data());
  attr.insn_cnt = static_cast<std::uint32_t>(program.size());
  attr.license = address(kLicense);
  std::strncpy(attr.prog_name, name, sizeof attr.prog_name - 1);
  if (log != nullptr) {
    attr.log_level = 1;
    attr.log_buf = address(log);
    attr.log_size = static_cast<std::uint32_t>(log_size);
  }
  return bpf(BPF_PROG_LOAD, attr);
}

// The ids of the device programs attached to the directory itself (not
// those it inherits).
int attached_programs(int context, std::array<std::uint32_t, kMaxAttached>& ids, std::uint32_t& count) {
  bpf_attr attr = cleared();
  attr.query.target_fd = static_cast<std::uint32_t>(context);
  attr.query.attach_type = BPF_CGROUP_DEVICE;
  attr.query.prog_ids = address(ids.data());
  attr.query.prog_cnt = ids.size();
  if (bpf(BPF_PROG_QUERY, attr) < 0) return -1;
  count = std::min<std::uint32_t>(attr.query.prog_cnt, ids.size());
  return 0;
}

template <typename Info>
int object_info(int fd, Info& info) {
  bpf_attr attr = cleared();
  attr.info.bpf_fd = static_cast<std::uint32_t>(fd);
  attr.info.info_len = sizeof info;
  attr.info.info = address(&info);
  return bpf(BPF_OBJ_GET_INFO_BY_FD, attr);
}

int program_by_id(std::uint32_t id) {
  bpf_attr attr = cleared();
  attr.prog_id = id;
  return bpf(BPF_PROG_GET_FD_BY_ID, attr);
}

int map_by_id(std::uint32_t id) {
  bpf_attr attr = cleared();
  attr.map_id = id;
  return bpf(BPF_MAP_GET_FD_BY_ID, attr);
}

// Ours by name: a program someone else attached, whatever its map looks
// like, is never taken for the gate.
bool is_gate_map(int map) {
  bpf_map_info info{};
  return object_info(map, info) == 0 && std::strncmp(info.name, kMapName, sizeof info.name) == 0;
}

// The gate map of a program, open, when the program is the gate; else -1.
int gate_map_of(int program) {
  std::array<std::uint32_t, 8> map_ids{};
  bpf_prog_info info{};
  info.nr_map_ids = map_ids.size();
  info.map_ids = address(map_ids.data());
  if (object_info(program, info) < 0) return -1;
  if (info.type == BPF_PROG_TYPE_CGROUP_DEVICE && std::strncmp(info.name, kProgramName, sizeof info.name) == 0) {
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(info.nr_map_ids, map_ids.size()); ++i) {
      OwnedFd map(map_by_id(map_ids[i]));
      if (map.valid() && is_gate_map(map.get())) return map.release();
    }
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

int load_program(std::span<const bpf_insn> program, const char* name, std::string& log) {
  log.clear();
  // Without a log first: the kernel writes none for a program it takes.
  int fd = load_once(program, name, nullptr, 0);
  if (fd >= 0) return fd;
  const int error = errno;
  std::string text(kLogSize, '\0');
  OwnedFd again(load_once(program, name, text.data(), text.size()));
  if (again.valid()) return again.release();  // taken the second time: keep it
  log.assign(text.c_str());
  while (!log.empty() && log.back() == '\n') log.pop_back();
  errno = error;
  return -1;
}

int attach_gate(int context, std::string& log) {
  log.clear();
  OwnedFd existing(open_gate_map(context));
  if (existing.valid()) return 0;
  if (errno != ENOENT) return -1;
  OwnedFd map(create_map());
  if (!map.valid()) return -1;
  for (const Allowed& entry : kBaseline)
    if (allow(map.get(), entry.device, entry.access) < 0) return -1;
  const std::array<bpf_insn, 29> code = gate_program(map.get());
  OwnedFd program(load_program(code, kProgramName, log));
  if (!program.valid()) return -1;
  bpf_attr attr = cleared();
  attr.target_fd = static_cast<std::uint32_t>(context);
  attr.attach_bpf_fd = static_cast<std::uint32_t>(program.get());
  attr.attach_type = BPF_CGROUP_DEVICE;
  // With BPF_F_ALLOW_MULTI a runtime inside the guest may attach programs
  // of its own, here or below; the kernel lets an access through only when
  // every program on the way allows it, so theirs can narrow the gate and
  // never widen it. Once attached, the program and its map stay until the
  // directory is removed.
  attr.attach_flags = BPF_F_ALLOW_MULTI;
  return bpf(BPF_PROG_ATTACH, attr);
}

int attach_gate(int context) {
  std::string log;
  return attach_gate(context, log);
}

int open_gate_map(int context) {
  std::array<std::uint32_t, kMaxAttached> ids{};
  std::uint32_t count = 0;
  if (attached_programs(context, ids, count) < 0) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    OwnedFd program(program_by_id(ids[i]));
    if (!program.valid()) continue;  // detached and freed since the query
    int map = gate_map_of(program.get());
    if (map >= 0) return map;
  }
  errno = ENOENT;
  return -1;
}

int allow(int map, Device device, std::uint32_t access) {
  if ((access & ~kAnyAccess) != 0) {
    errno = EINVAL;
    return -1;
  }
  const Key key = key_of(device);
  const Value value = access;
  bpf_attr attr = cleared();
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = address(&key);
  attr.value = address(&value);
  attr.flags = BPF_ANY;
  return bpf(BPF_MAP_UPDATE_ELEM, attr);
}

int revoke(int map, Device device) {
  const Key key = key_of(device);
  bpf_attr attr = cleared();
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = address(&key);
  return bpf(BPF_MAP_DELETE_ELEM, attr);
}

}  // namespace cgroupkit::devices
