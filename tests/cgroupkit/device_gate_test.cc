// SPDX-License-Identifier: ISC
// The device gate of a context on the real hierarchy, as root: what a
// process moved into the context may open and make, as the map changes.
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cgroupkit/cgroup.h"
#include "cgroupkit/device_gate.h"
#include "runtime/owned_fd.h"
#include "tests/cgroupkit/cgroup_fixture.h"
#include "tests/support/scratch.h"

namespace {

namespace cg = cgroupkit;
namespace dev = cgroupkit::devices;
using quarnkit::OwnedFd;
using dev::Device;
using dev::DeviceType;
using quarnkit::testing::CgroupTest;

// ---- The kernel's view, read without the code under test ----------------

long bpf(int command, bpf_attr& attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

bpf_attr cleared() {
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  return attr;
}

// The device programs attached to the directory itself.
std::vector<std::uint32_t> attached_programs(int cgroup) {
  std::uint32_t ids[64] = {};
  bpf_attr attr = cleared();
  attr.query.target_fd = static_cast<std::uint32_t>(cgroup);
  attr.query.attach_type = BPF_CGROUP_DEVICE;
  attr.query.prog_ids = reinterpret_cast<std::uintptr_t>(ids);
  attr.query.prog_cnt = 64;
  if (bpf(BPF_PROG_QUERY, attr) < 0) return {};
  return std::vector<std::uint32_t>(ids, ids + std::min<std::uint32_t>(attr.query.prog_cnt, 64));
}

std::uint32_t map_id(int map) {
  bpf_map_info info{};
  bpf_attr attr = cleared();
  attr.info.bpf_fd = static_cast<std::uint32_t>(map);
  attr.info.info_len = sizeof info;
  attr.info.info = reinterpret_cast<std::uintptr_t>(&info);
  return bpf(BPF_OBJ_GET_INFO_BY_FD, attr) == 0 ? info.id : 0;
}

// Whether the kernel still holds the program (or map) of this id.
bool object_exists(int command, std::uint32_t id) {
  bpf_attr attr = cleared();
  if (command == BPF_PROG_GET_FD_BY_ID)
    attr.prog_id = id;
  else
    attr.map_id = id;
  OwnedFd fd(static_cast<int>(bpf(command, attr)));
  return fd.valid() || errno != ENOENT;
}

// ---- What a process in the context may do ---------------------------------

enum class Try : unsigned char { read, write, make };
enum class Outcome : unsigned char { done, refused, passes_gate };

struct Node {
  const char* name;
  mode_t type;  // S_IFCHR or S_IFBLK
  unsigned major;
  unsigned minor;
};

// Nodes made in a scratch directory by the test (the host), so the test
// depends on no file of /dev.
constexpr Node kNull{"null", S_IFCHR, 1, 3};
constexpr Node kKmsg{"kmsg", S_IFCHR, 1, 11};
constexpr Node kPty{"pty5", S_IFCHR, 136, 5};
constexpr Node kLoop{"loop0", S_IFBLK, 7, 0};

class CtxsimDeviceGate : public CgroupTest {
 protected:
  void SetUp() override {
    CgroupTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const Node& node : {kNull, kKmsg, kPty, kLoop})
      ASSERT_EQ(mknod((scratch_ / node.name).c_str(), node.type | 0600, makedev(node.major, node.minor)), 0)
          << node.name << ": " << std::strerror(errno);
  }

  // The errno of the attempt by a new process in the context.
  int attempt(int context, Try what, const Node& node) {
    const std::string path = scratch_ / node.name;
    const std::string made = scratch_ / (std::string("made-") + node.name);
    return errno_in_context(context, [&] {
      if (what == Try::make) {
        if (mknod(made.c_str(), node.type | 0600, makedev(node.major, node.minor)) < 0) return errno;
        unlink(made.c_str());
        return 0;
      }
      int fd = open(path.c_str(), (what == Try::read ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    });
  }

  static bool matches(int error, Outcome outcome) {
    switch (outcome) {
      case Outcome::done:
        return error == 0;
      case Outcome::refused:
        return error == EPERM;
      case Outcome::passes_gate:  // the driver may still refuse a node it has no device for
        return error >= 0 && error != EPERM;
    }
    return false;
  }

  quarnkit::testing::ScratchDir scratch_;
};

TEST_F(CtxsimDeviceGate, AllowsTheBaselineAndWhatTheMapSaysNothingElse) {
  OwnedFd context(cg::make_context(root_, 42));
  ASSERT_TRUE(context.valid());
  ASSERT_EQ(dev::attach_gate(context.get()), 0) << std::strerror(errno);
  OwnedFd map(dev::open_gate_map(context.get()));
  ASSERT_TRUE(map.valid()) << std::strerror(errno);

  constexpr Device kKmsgDevice{DeviceType::character, 1, 11};
  constexpr Device kPtyDevice{DeviceType::character, 136, 5};
  enum class Change : unsigned char { none, allow, revoke };
  struct Step {
    const char* behaviour;
    Change change;
    Device device;
    std::uint32_t access;
    int change_error;  // 0: the change succeeds
    Try what;
    Node node;
    Outcome outcome;
  };
  const Step steps[] = {
      {"null opens for writing", Change::none, {}, 0, 0, Try::write, kNull, Outcome::done},
      {"null may be made", Change::none, {}, 0, 0, Try::make, kNull, Outcome::done},
      {"kmsg is outside the baseline", Change::none, {}, 0, 0, Try::read, kKmsg, Outcome::refused},
      {"and may not be made", Change::none, {}, 0, 0, Try::make, kKmsg, Outcome::refused},
      {"a pseudo-terminal passes by its major's entry", Change::none, {}, 0, 0, Try::read, kPty,
       Outcome::passes_gate},
      {"but may not be made", Change::none, {}, 0, 0, Try::make, kPty, Outcome::refused},
      {"kmsg allowed for reading and writing", Change::allow, kKmsgDevice, dev::kRead | dev::kWrite, 0, Try::read,
       kKmsg, Outcome::done},
      {"still not made", Change::none, {}, 0, 0, Try::make, kKmsg, Outcome::refused},
      {"allowed for writing only: reading is refused", Change::allow, kKmsgDevice, dev::kWrite, 0, Try::read,
       kKmsg, Outcome::refused},
      {"allowed for making only", Change::allow, kKmsgDevice, dev::kMknod, 0, Try::make, kKmsg, Outcome::done},
      {"revoked", Change::revoke, kKmsgDevice, 0, 0, Try::make, kKmsg, Outcome::refused},
      {"revoked twice", Change::revoke, kKmsgDevice, 0, ENOENT, Try::read, kKmsg, Outcome::refused},
      {"a device's own entry wins over its major's", Change::allow, kPtyDevice, 0, 0, Try::read, kPty,
       Outcome::refused},
      {"without it, the major's entry again", Change::revoke, kPtyDevice, 0, 0, Try::read, kPty,
       Outcome::passes_gate},
      {"a character entry does not open the block device", Change::allow, {DeviceType::character, 7, 0},
       dev::kRead, 0, Try::read, kLoop, Outcome::refused},
      {"the block entry does", Change::allow, {DeviceType::block, 7, 0}, dev::kRead, 0, Try::read, kLoop,
       Outcome::done},
      {"unknown access bits are refused", Change::allow, kKmsgDevice, 8, EINVAL, Try::read, kKmsg,
       Outcome::refused},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.behaviour);
    int result = 0;
    if (step.change == Change::allow) result = dev::allow(map.get(), step.device, step.access);
    if (step.change == Change::revoke) result = dev::revoke(map.get(), step.device);
    EXPECT_EQ(result == 0 ? 0 : errno, step.change_error);
    int error = attempt(context.get(), step.what, step.node);
    EXPECT_TRUE(matches(error, step.outcome)) << "errno " << error << " (" << std::strerror(error) << ")";
  }
}

TEST_F(CtxsimDeviceGate, TheGateOutlivesItsLoaderAndIsFoundAgain) {
  OwnedFd context(cg::make_context(root_, 8));
  ASSERT_TRUE(context.valid());
  EXPECT_EQ(dev::open_gate_map(context.get()), -1);
  EXPECT_EQ(errno, ENOENT);

  // One process loads the gate and ends; another finds the map and allows.
  pid_t loader = start_child([&] { return dev::attach_gate(context.get()) == 0 ? 0 : 1; });
  ASSERT_EQ(wait_child(loader), 0);
  pid_t changer = start_child([&] {
    OwnedFd fresh(cg::open_context(root_, 8));
    OwnedFd map(dev::open_gate_map(fresh.get()));
    return map.valid() && dev::allow(map.get(), {DeviceType::character, 1, 11}, dev::kRead) == 0 ? 0 : 1;
  });
  ASSERT_EQ(wait_child(changer), 0);
  EXPECT_EQ(attempt(context.get(), Try::read, kKmsg), 0);
  EXPECT_EQ(attempt(context.get(), Try::write, kKmsg), EPERM);

  OwnedFd first(dev::open_gate_map(context.get()));
  OwnedFd second(dev::open_gate_map(context.get()));
  ASSERT_TRUE(first.valid() && second.valid());
  EXPECT_NE(map_id(first.get()), 0u);
  EXPECT_EQ(map_id(first.get()), map_id(second.get()));
}

TEST_F(CtxsimDeviceGate, AttachingAgainKeepsTheOneProgramAndItsMap) {
  OwnedFd context(cg::make_context(root_, 9));
  ASSERT_TRUE(context.valid());
  ASSERT_EQ(dev::attach_gate(context.get()), 0);
  const std::vector<std::uint32_t> programs = attached_programs(context.get());
  ASSERT_EQ(programs.size(), 1u);
  OwnedFd map(dev::open_gate_map(context.get()));
  ASSERT_EQ(dev::allow(map.get(), {DeviceType::character, 1, 11}, dev::kRead), 0);

  EXPECT_EQ(dev::attach_gate(context.get()), 0);
  EXPECT_EQ(attached_programs(context.get()), programs);
  EXPECT_EQ(attempt(context.get(), Try::read, kKmsg), 0);
}

// Programs a runtime inside the guest might attach: one that allows every
// access (using a map shaped like the gate's, under another name), and one
// that refuses every access.
OwnedFd foreign_program(bool allow_all, int map) {
  const bpf_insn load_map[2] = {
      {BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, map},
      {0, 0, 0, 0, 0},
  };
  const bpf_insn decide[2] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, allow_all ? 1 : 0},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  std::vector<bpf_insn> program;
  if (map >= 0) program.insert(program.end(), load_map, load_map + 2);
  program.insert(program.end(), decide, decide + 2);
  std::string log;
  return OwnedFd(dev::load_program(program, allow_all ? "guest_allow" : "guest_deny", log));
}

OwnedFd foreign_map() {
  bpf_attr attr = cleared();
  attr.map_type = BPF_MAP_TYPE_HASH;
  attr.key_size = 12;
  attr.value_size = 4;
  attr.max_entries = 16;
  std::memcpy(attr.map_name, "guest_devs", sizeof "guest_devs");
  return OwnedFd(static_cast<int>(bpf(BPF_MAP_CREATE, attr)));
}

// errno of attaching the program to the cgroup beside others, 0 on success.
int attach_beside(int cgroup, int program) {
  bpf_attr attr = cleared();
  attr.target_fd = static_cast<std::uint32_t>(cgroup);
  attr.attach_bpf_fd = static_cast<std::uint32_t>(program);
  attr.attach_type = BPF_CGROUP_DEVICE;
  attr.attach_flags = BPF_F_ALLOW_MULTI;
  return bpf(BPF_PROG_ATTACH, attr) == 0 ? 0 : errno;
}

// A runtime inside the guest attaches programs of its own, on the context
// and below it: they narrow the gate, never widen it, and none is taken
// for it.
TEST_F(CtxsimDeviceGate, ProgramsAGuestAttachesOnlyNarrowTheGate) {
  OwnedFd context(cg::make_context(root_, 12));
  ASSERT_TRUE(context.valid());
  ASSERT_EQ(dev::attach_gate(context.get()), 0);
  OwnedFd gate_map(dev::open_gate_map(context.get()));
  ASSERT_TRUE(gate_map.valid());
  ASSERT_EQ(mkdirat(context.get(), "sub", 0755), 0);
  OwnedFd sub(openat(context.get(), "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  OwnedFd lookalike(foreign_map());
  OwnedFd allow_all(foreign_program(true, lookalike.get()));
  OwnedFd deny_all(foreign_program(false, -1));
  ASSERT_TRUE(lookalike.valid() && allow_all.valid() && deny_all.valid()) << std::strerror(errno);

  // Attached by a process in the context, as a runtime there would.
  EXPECT_EQ(errno_in_context(context.get(), [&] { return attach_beside(context.get(), allow_all.get()); }), 0);
  EXPECT_EQ(errno_in_context(context.get(), [&] { return attach_beside(sub.get(), deny_all.get()); }), 0);
  EXPECT_EQ(attached_programs(context.get()).size(), 2u);

  EXPECT_EQ(attempt(context.get(), Try::read, kKmsg), EPERM);
  EXPECT_EQ(attempt(context.get(), Try::write, kNull), 0);
  EXPECT_EQ(attempt(sub.get(), Try::write, kNull), EPERM);
  // The gate is still found by its names, and kept when attached again.
  OwnedFd found(dev::open_gate_map(context.get()));
  ASSERT_TRUE(found.valid());
  EXPECT_EQ(map_id(found.get()), map_id(gate_map.get()));
  EXPECT_EQ(dev::attach_gate(context.get()), 0);
  EXPECT_EQ(attached_programs(context.get()).size(), 2u);
  ASSERT_EQ(dev::allow(found.get(), {DeviceType::character, 1, 11}, dev::kRead), 0);
  EXPECT_EQ(attempt(context.get(), Try::read, kKmsg), 0);
  EXPECT_EQ(attempt(sub.get(), Try::read, kKmsg), EPERM);

  // A context where the guest's program came first still gets the gate.
  OwnedFd other(cg::make_context(root_, 13));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(attach_beside(other.get(), allow_all.get()), 0);
  EXPECT_EQ(dev::open_gate_map(other.get()), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(dev::attach_gate(other.get()), 0);
  EXPECT_EQ(attached_programs(other.get()).size(), 2u);
  EXPECT_EQ(attempt(other.get(), Try::read, kKmsg), EPERM);
}

TEST_F(CtxsimDeviceGate, AProgramTheKernelRefusesComesWithItsVerifierLog) {
  // An exit that never set r0, the program's result.
  const bpf_insn program[] = {{BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
  std::string log;
  EXPECT_EQ(dev::load_program(program, "broken", log), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(log.find("R0 !read_ok"), std::string::npos) << log;
}

TEST_F(CtxsimDeviceGate, TheProgramAndMapGoWithTheDirectory) {
  std::uint32_t program = 0;
  std::uint32_t map = 0;
  {
    OwnedFd context(cg::make_context(root_, 10));
    ASSERT_TRUE(context.valid());
    ASSERT_EQ(dev::attach_gate(context.get()), 0);
    std::vector<std::uint32_t> programs = attached_programs(context.get());
    ASSERT_EQ(programs.size(), 1u);
    program = programs[0];
    OwnedFd map_fd(dev::open_gate_map(context.get()));
    map = map_id(map_fd.get());
    ASSERT_NE(map, 0u);
  }
  ASSERT_EQ(cg::remove_context(root_, 10), 0);
  // The kernel frees a removed cgroup's programs in the background: wait for
  // it, with a bound only a fault reaches.
  timespec pause{0, 10 * 1000 * 1000};
  for (int turn = 0; turn < quarnkit::testing::kPatienceMs / 10; ++turn) {
    if (!object_exists(BPF_PROG_GET_FD_BY_ID, program) && !object_exists(BPF_MAP_GET_FD_BY_ID, map)) break;
    nanosleep(&pause, nullptr);
  }
  EXPECT_FALSE(object_exists(BPF_PROG_GET_FD_BY_ID, program)) << "program " << program << " is still loaded";
  EXPECT_FALSE(object_exists(BPF_MAP_GET_FD_BY_ID, map)) << "map " << map << " is still there";
}

}  // namespace
