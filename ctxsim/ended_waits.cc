// SPDX-License-Identifier: ISC
// Waits that a context's end overtook. The kernel assigns a notification
// its id when the call is made, in increasing order per listener, and
// queues notifications in that order. So when ctxsim sees a context end,
// it first takes every notification already queued (served before the
// listener's next ones) and marks the end with the highest id received:
// a wait at or below the mark was made before the end was seen, and
// answers the end even if the context is gone by the time it is served.
// A wait made after the end was seen still answers ESRCH.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "cgroupkit/process.h"
#include "ctxsim/supervisor.h"

namespace ctxsim {

using cgroupkit::now_ms;

// The next notification: one drained before, else the listener's. With
// none drained left, every later notification has a higher id than any
// mark: a mark has done its work once no call at or below it is left in
// flight either (its caller's memory still being read).
bool Supervisor::receive(std::vector<unsigned char>& buffer) {
  if (!drained_.empty()) {
    buffer.swap(drained_.front());
    drained_.pop_front();
    return true;
  }
  const std::uint64_t oldest = in_flight_.empty() ? UINT64_MAX : in_flight_.begin()->first;
  std::erase_if(end_marks_, [&](const auto& entry) { return entry.second.last_id < oldest; });
  std::fill(buffer.begin(), buffer.end(), 0);
  if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) != 0) return false;  // caller gone
  seccomp_notif notif;
  std::memcpy(&notif, buffer.data(), sizeof notif);
  received_max_ = std::max<std::uint64_t>(received_max_, notif.id);
  return true;
}

// Takes every notification queued now, without waiting for more.
void Supervisor::drain_listener() {
  for (;;) {
    pollfd queued{listener_.get(), POLLIN, 0};
    if (poll(&queued, 1, 0) != 1 || !(queued.revents & POLLIN)) return;
    std::vector<unsigned char> buffer(notif_size_, 0);
    if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, buffer.data()) != 0) {
      if (errno == ENOENT || errno == EINTR) continue;  // its caller left meanwhile
      return;
    }
    seccomp_notif notif;
    std::memcpy(&notif, buffer.data(), sizeof notif);
    received_max_ = std::max<std::uint64_t>(received_max_, notif.id);
    drained_.push_back(std::move(buffer));
  }
}

void Supervisor::mark_end(const Ended& ended) {
  if (contexts_->ends_unseen()) {
    drain_listener();
    end_marks_[ended.xid] = EndMark{received_max_, ended.wait_result};
    return;
  }
  // The memory backend's contexts end as ctxsim takes calls: only the waits
  // taken before, their records still being read, answer the end.
  if (!in_flight_.empty()) end_marks_[ended.xid] = EndMark{in_flight_.rbegin()->first, ended.wait_result};
}

// What the backend's descriptors hold already: an end that came before the
// call was received may not have been seen yet.
void Supervisor::catch_up() {
  contexts_->polled(true, now_ms() - start_ms_);
}

// The answer to wait `id` for context `xid`, given the backend's: the end
// of a context that ended after the call was made (and may live again
// since), else the backend's. An end the backend found while it took a
// held wait is left to the waiter's own round, which holds it first.
Answer Supervisor::wait_answer(std::uint64_t id, std::uint32_t xid, const Answer& answer) {
  if (!(answer.pending || answer.error == ESRCH)) return answer;
  if (answer.error == ESRCH && contexts_->ends_unseen()) {
    answer_ended();
    if (end_marks_.count(xid) == 0) {
      catch_up();
      answer_ended();
    }
  }
  auto mark = end_marks_.find(xid);
  if (mark == end_marks_.end() || id > mark->second.last_id) return answer;
  return Answer{mark->second.wait_result, 0, false};
}

}  // namespace ctxsim
