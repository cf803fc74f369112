// SPDX-License-Identifier: ISC
// Who may do what. ctxsim acts as root for every caller it serves, so it
// keeps the rule a context kernel keeps: a caller in the host context 0 may
// do everything; a caller inside a context may ask about its own context
// and its own processes, and nothing that reaches another context. Device
// mappings grant access to the host's devices, so only the host sets them.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/access.h: for code that links ctxsim_core"
#endif

#include <cerrno>
#include <cstdint>

#include "ctxsim/wire.h"

namespace ctxsim {

enum class Reach : unsigned char {
  anyone,       // no context is named (version, configuration)
  own_context,  // the id names a context: the caller's own, from inside one
  host,         // the host alone
};

// `acts`: the call changes something beyond its own answer (a context, a
// process, the device mappings). A call that only asks needs no check that
// its caller is still there before it is answered: the kernel takes an
// answer only for a caller still waiting, which is then the process that
// was looked up.
struct OpReach {
  Op op;
  Reach reach;
  bool acts;
};

// get_task_xid is own_context for the context of the process it names.
inline constexpr OpReach kReaches[] = {
    {Op::kernel_version, Reach::anyone, false},    {Op::kernel_config, Reach::anyone, false},
    {Op::get_ctx_name, Reach::own_context, false}, {Op::set_mapping, Reach::host, true},
    {Op::unset_mapping, Reach::host, true},        {Op::ctx_migrate, Reach::own_context, true},
    {Op::signal_ctx, Reach::own_context, true},    {Op::get_task_xid, Reach::own_context, false},
    {Op::get_ctx_info, Reach::own_context, false}, {Op::wait_exit, Reach::own_context, false},
    {Op::set_cflags, Reach::own_context, true},    {Op::unknown, Reach::anyone, false},
};

constexpr Reach reach_of(Op op) {
  for (const OpReach& row : kReaches)
    if (row.op == op) return row.reach;
  return Reach::host;
}

constexpr bool acts(Op op) {
  for (const OpReach& row : kReaches)
    if (row.op == op) return row.acts;
  return true;
}

// 0 when a caller in context `caller` may do `op` to context `target`,
// else EPERM.
constexpr int reach_error(Op op, std::uint32_t caller, std::uint32_t target) {
  switch (reach_of(op)) {
    case Reach::anyone: return 0;
    case Reach::own_context: return caller == 0 || caller == target ? 0 : EPERM;
    case Reach::host: return caller == 0 ? 0 : EPERM;
  }
  return EPERM;
}

}  // namespace ctxsim
