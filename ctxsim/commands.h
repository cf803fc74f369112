// SPDX-License-Identifier: ISC
// What each operation of the context call does (the wire table in wire.h
// says which words and records belong to it), and the reading and logging
// of a call's record. Each behaviour asks the contexts' backend and answers
// the call, or holds it back (Answer::pending).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ctxsim/caller_memory.h"
#include "ctxsim/wire.h"

namespace ctxsim {

class Supervisor;
struct Answer;

// A signal sent once the call that asked for it has been answered.
struct SignalAfter {
  std::uint32_t xid = 0;
  int selector = 0;
  int signal = 0;
};

// One call as the command's behaviour sees it.
struct Call {
  std::uint64_t record_address;  // the call's third argument
  pid_t tid;                     // the calling thread
  pid_t tgid;                    // its process
  std::uint32_t caller_xid;      // the caller's context
  std::uint32_t id;
  std::span<const unsigned char> record;  // as read from the caller
  const CallerMemory& memory;
  std::string& line;  // the log line, for fields known only now
  std::optional<SignalAfter>& signal_after;  // set: sent after the answer
};

using Behaviour = Answer (*)(Supervisor& kernel, const Call& call);
// The behaviour of an operation (Op::unknown has none: null).
Behaviour behaviour_of(Op op);

// Whether answering the command reads or writes the caller's memory.
constexpr bool touches_memory(const Command& command) {
  return command.record_size != 0 || command.op == Op::get_ctx_info;
}

// Reads the call's record into `record` (command.record_size bytes) and
// adds its fields to the log line. Returns 0, or the error the call fails
// with (a bad record, an unreadable path).
int read_record(const Command& command, const CallerMemory& memory, std::uint64_t address,
                std::span<unsigned char> record, std::string& line);

}  // namespace ctxsim
