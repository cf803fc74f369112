// SPDX-License-Identifier: ISC
// Device gating for a context on cgroup v2: one BPF cgroup device program
// per context directory, deciding from a hash map of allowed devices. The
// map lives as long as the program, which stays attached after the ctxsim
// that loaded it has gone; a later ctxsim finds the map again from the
// cgroup. Failures travel as -1 with errno.
#pragma once
#ifndef QUARNKIT_USES_CGROUP
#error "cgroupkit/device_gate.h: for code that links quarnkit_cgroup"
#endif

#include <cstdint>
#include <span>
#include <string>

struct bpf_insn;

namespace cgroupkit::devices {

enum class DeviceType : unsigned char { character, block };

struct Device {
  DeviceType type = DeviceType::character;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// Access bits, as the kernel's device hook names them.
inline constexpr std::uint32_t kMknod = 1;  // create the node with mknod(2)
inline constexpr std::uint32_t kRead = 2;   // open for reading
inline constexpr std::uint32_t kWrite = 4;  // open for writing

// A minor number no device has: the entry with it stands for every device of
// its major that has no entry of its own (the pseudo-terminals, 136:*).
inline constexpr std::uint32_t kAnyMinor = 0xffffffff;

// Entries a map holds at most; allow() fails with E2BIG beyond.
inline constexpr std::uint32_t kMaxDevices = 1024;

// Loads a device program ("quarnkit_gate") with a fresh map
// ("quarnkit_devs") holding the baseline (the nodes container runtimes
// allow by default: null, zero, full, random, urandom, tty, ptmx and the
// pseudo-terminals) and attaches it to the context's cgroup directory with
// BPF_F_ALLOW_MULTI. A context that has the gate already keeps it (0); it
// is known by its program's and map's names, so a program someone else
// attached is never taken for it. Programs a guest attaches beside it or
// below it only narrow what it allows: the kernel lets an access through
// when every program on the way allows it. EPERM when a directory above
// holds a device program that allows no more programs. When the kernel
// refuses the program, `log` holds its verifier's log.
int attach_gate(int context, std::string& log);
int attach_gate(int context);

// Loads a cgroup device program named `name` (at most 15 characters are
// kept): its descriptor, or -1 with errno and the verifier's log in `log`.
int load_program(std::span<const bpf_insn> program, const char* name, std::string& log);

// The map of the gate attached to the context's directory, open; ENOENT
// when the context has none.
int open_gate_map(int context);

// Allows exactly `access` (kMknod, kRead, kWrite) for the device, replacing
// what was allowed before; revoke removes the device's entry (ENOENT when
// it had none). An access is allowed when the device's own entry holds all
// of it; a device without an entry of its own is judged by its major's
// kAnyMinor entry, and without that too it is refused. So allow(device, 0)
// refuses a device that a kAnyMinor entry would let through. Other access
// bits are refused with EINVAL.
int allow(int map, Device device, std::uint32_t access);
int revoke(int map, Device device);

}  // namespace cgroupkit::devices
