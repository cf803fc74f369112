// SPDX-License-Identifier: ISC
// Device gating for a context on cgroup v2: one BPF cgroup device program
// per context directory, deciding from a hash map of allowed devices. The
// map lives as long as the program, which stays attached after the ctxsim
// that loaded it has gone; a later ctxsim finds the map again from the
// cgroup. Failures travel as -1 with errno.
#pragma once

#include <cstdint>

namespace ctxsim::devices {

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

// Loads a device program with a fresh map holding the baseline (the nodes
// container runtimes allow by default: null, zero, full, random, urandom,
// tty, ptmx and the pseudo-terminals) and attaches it to the context's
// cgroup directory. A context that has one already keeps it (0).
int attach_gate(int context);

// The map of the program attached to the context's directory, open;
// ENOENT when the context has none.
int open_gate_map(int context);

// Allows exactly `access` (kMknod, kRead, kWrite) for the device, replacing
// what was allowed before; revoke removes the device's entry (ENOENT when
// it had none).
int allow(int map, Device device, std::uint32_t access);
int revoke(int map, Device device);

}  // namespace ctxsim::devices
