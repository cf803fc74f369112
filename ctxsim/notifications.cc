// SPDX-License-Identifier: ISC
// Receiving a trapped call, answering it and logging it. Exits are let
// through after their children's context is recorded; a context call is
// answered from the scenario, or held back while it waits for a context's
// end.
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/runtime.h"
#include "ctxsim/commands.h"
#include "ctxsim/log.h"
#include "ctxsim/proc.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {

bool Supervisor::valid(std::uint64_t id) const {
  return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

bool Supervisor::send(std::uint64_t id, const Answer& answer, bool carry_on) {
  std::vector<unsigned char>& buffer = resp_buffer_;
  std::fill(buffer.begin(), buffer.end(), 0);
  seccomp_notif_resp resp{};
  resp.id = id;
  if (carry_on) {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else if (answer.error != 0) {
    resp.error = -answer.error;
  } else {
    resp.val = answer.value;
  }
  std::memcpy(buffer.data(), &resp, sizeof resp);
  while (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, buffer.data()) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A log that lost a line is reported once, when it happens, and makes
// ctxsim's own status 125 at the end; the simulation itself goes on.
void Supervisor::log(std::string& line, const Answer& answer) {
  append_log_result(line, answer.value, answer.error);
  if (log_fd_ < 0 || quarnkit::write_all(log_fd_, line) == 0 || log_failed_) return;
  log_failed_ = true;
  quarnkit::report_failure(quarnkit::Label::quoted("write", scenario_.log_path));
}

void Supervisor::handle_notification() {
  std::vector<unsigned char>& buffer = notif_buffer_;
  std::fill(buffer.begin(), buffer.end(), 0);
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) != 0) return;  // caller gone
  seccomp_notif notif;
  std::memcpy(&notif, buffer.data(), sizeof notif);
  process_exits();
  pid_t tid = static_cast<pid_t>(notif.pid);
  // A recorded pid is a live process's (process_exits), so a caller whose
  // thread id is one is that process's main thread; others are looked up.
  // Without /proc no caller is placed, recorded or not.
  pid_t tgid = proc_mounted_ && processes_.count(tid) != 0 ? tid : tgid_of(tid);
  if (notif.data.nr != kContextSyscall) {
    if (tgid > 0) note_exit(tgid);
    send(notif.id, Answer{}, true);
    return;
  }
  if (tgid <= 0) {
    // The caller cannot be placed: it was killed while we looked, or there
    // is no /proc to read it from. A caller still waiting must get an
    // answer all the same, or it would block for ever.
    if (!valid(notif.id)) return;
    Answer answer{0, ENOSYS, false};
    line_.clear();
    append_log_head(line_, tid, static_cast<std::uint32_t>(notif.data.args[0]),
                    static_cast<std::uint32_t>(notif.data.args[1]));
    send(notif.id, answer);
    log(line_, answer);
    return;
  }
  handle_call(notif, tid, tgid);
}

int Supervisor::injected_failure(std::uint32_t command, Op op) {
  for (FailRule& rule : failures_) {
    bool matches = rule.op ? *rule.op == op : rule.command == command;
    if (!matches) continue;
    if (rule.count) {
      if (*rule.count == 0) continue;
      --*rule.count;
    }
    return rule.error;
  }
  return 0;
}

void Supervisor::handle_call(const seccomp_notif& notif, pid_t tid, pid_t tgid) {
  std::uint32_t word = static_cast<std::uint32_t>(notif.data.args[0]);
  std::uint32_t id = static_cast<std::uint32_t>(notif.data.args[1]);
  const Command* command = find_command(word);
  Op op = command == nullptr ? Op::unknown : command->op;
  std::string& line = line_;
  line.clear();
  append_log_head(line, tgid, word, id);
  std::array<unsigned char, kMaxRecordSize> record{};
  bool reads_record = command != nullptr && command->record_size != 0;
  int record_error = reads_record ? read_record(*command, tid, notif.data.args[2], record, line) : 0;
  // What was read is only the caller's if the call is still the same one.
  // Without a record, a caller that has gone shows in the answer instead.
  if (reads_record && !valid(notif.id)) return;

  Answer answer;
  if (scenario_.no_extension) {
    answer.error = ENOSYS;
  } else if (int error = injected_failure(word, op); error != 0) {
    answer.error = error;
  } else if (record_error != 0) {
    answer.error = record_error;
  } else if (command == nullptr) {
    answer.error = ENOSYS;
  } else {
    answer = behaviour_of(command->op)(*this, Call{notif, tid, tgid, id, record, line});
  }
  if (answer.pending) {
    waiters_.push_back(Waiter{notif.id, id, line});
    if (contexts_[id].decl.ends == Ending::waited) end_context(id);
    return;
  }
  // A call whose caller has gone was never answered, and is not logged.
  if (send(notif.id, answer) || reads_record) log(line, answer);
}

}  // namespace ctxsim
