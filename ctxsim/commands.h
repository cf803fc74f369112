// SPDX-License-Identifier: ISC
// What each operation of the context call does (the wire table in wire.h
// says which words and records belong to it), and the reading and logging
// of a call's record. Each behaviour asks the contexts' backend and answers
// the call, or holds it back (Answer::pending).
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_COMMANDS
#error "ctxsim/commands.h: for code that links ctxsim_commands"
#endif

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ctxsim/caller_memory.h"
#include "ctxsim/contexts.h"
#include "ctxsim/scenario.h"
#include "ctxsim/wire.h"

namespace ctxsim {

// A call's answer: its value, or its error; or held back until later.
struct Answer {
  std::int64_t value = 0;
  int error = 0;
  bool pending = false;
};

// The simulated kernel as the commands see it: all a behaviour asks of
// whoever answers the calls (the supervisor, or a test's fake).
class Kernel {
 public:
  virtual const Scenario& scenario() const = 0;
  virtual Contexts& contexts() = 0;
  // Whether /proc shows ctxsim's own pid namespace: only then are callers
  // and their roots looked up there.
  virtual bool proc_is_ours() const = 0;
  virtual ~Kernel() = default;
};

// A signal sent once the call that asked for it has been answered.
struct SignalAfter {
  std::uint32_t xid = 0;
  int selector = 0;
  int signal = 0;
};

// What a behaviour asks to be written into the caller's memory before the
// call is answered (size 0: nothing). The write, like every access to a
// caller's memory, happens away from the loop (memory_jobs.h).
struct MemoryWrite {
  std::uint64_t address = 0;
  std::size_t size = 0;
  std::array<unsigned char, kMaxNameLength + 1> bytes{};
};

// A path a record points to, as read from the caller's memory: absent (a
// null pointer), read, or failed with `error` (the call fails with it).
struct PathRead {
  bool present = false;
  int error = 0;
  std::string text;
};

// One call as the command's behaviour sees it.
struct Call {
  std::uint64_t record_address;  // the call's third argument
  pid_t tid;                     // the calling thread
  pid_t tgid;                    // its process
  std::uint32_t caller_xid;      // the caller's context
  std::uint32_t id;
  std::span<const unsigned char> record;  // as read from the caller
  std::span<const std::string> paths;     // the record's paths, in its fields' order
  std::string& line;  // the log line, for fields known only now
  std::optional<SignalAfter>& signal_after;  // set: sent after the answer
  MemoryWrite& write;                        // set: written before the answer
};

using Behaviour = Answer (*)(Kernel& kernel, const Call& call);
// The behaviour of an operation (Op::unknown has none: null).
Behaviour behaviour_of(Op op);

// Whether answering the command reads or writes the caller's memory.
constexpr bool touches_memory(const Command& command) {
  return command.record_size != 0 || command.op == Op::get_ctx_info;
}

// Reads the call's record into `record` (command.record_size bytes) and the
// paths it points to, in its fields' order, into `paths`, up to the first
// that cannot be read. Returns 0, or the error the call fails with (a bad
// record, an unreadable path).
int read_record(const Command& command, const CallerMemory& memory, std::uint64_t address,
                std::span<unsigned char> record, std::vector<PathRead>& paths);

// Adds the record's fields to the log line, as read_record read them: a
// path that is absent or unreadable as null, and nothing after one that
// failed.
void log_record(const Command& command, std::span<const unsigned char> record, std::span<const PathRead> paths,
                std::string& line);

}  // namespace ctxsim
