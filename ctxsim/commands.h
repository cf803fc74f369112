// SPDX-License-Identifier: ISC
// What each operation of the context call does (the wire table in wire.h
// says which words and records belong to it), and the reading and logging
// of a call's record.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <array>
#include <iterator>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ctxsim/scenario.h"
#include "ctxsim/wire.h"

namespace ctxsim {

class Supervisor;
struct Answer;

// One call as the command's behaviour sees it.
struct Call {
  const seccomp_notif& notif;
  pid_t tid;   // the calling thread
  pid_t tgid;  // its process
  std::uint32_t id;
  std::span<const unsigned char> record;  // as read from the caller
  std::string& line;                      // the log line, for fields known only now
};

// What the commands do (commands.cc): each answers the call, or holds it
// back (Answer::pending).
Answer answer_version(Supervisor& kernel, const Call& call);
Answer answer_config(Supervisor& kernel, const Call& call);
Answer accept(Supervisor& kernel, const Call& call);
Answer get_ctx_name(Supervisor& kernel, const Call& call);
Answer get_ctx_info(Supervisor& kernel, const Call& call);
Answer get_task_xid(Supervisor& kernel, const Call& call);
Answer ctx_migrate(Supervisor& kernel, const Call& call);
Answer signal_ctx(Supervisor& kernel, const Call& call);
Answer wait_exit(Supervisor& kernel, const Call& call);

using Behaviour = Answer (*)(Supervisor& kernel, const Call& call);
// The behaviour of an operation (Op::unknown has none: null).
Behaviour behaviour_of(Op op);

// Reads the call's record into `record` (command.record_size bytes) and
// adds its fields to the log line. Returns 0, or the error the call fails
// with (a bad record, an unreadable path).
int read_record(const Command& command, pid_t tid, std::uint64_t address, std::span<unsigned char> record,
                std::string& line);

}  // namespace ctxsim
