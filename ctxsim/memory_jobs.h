// SPDX-License-Identifier: ISC
// Reads and writes of callers' memory, each on a thread of its own. A
// guest decides where its records lie: on a page that its own file server
// never delivers, a read blocks in the kernel for as long as the guest
// likes. On a thread of its own that stalls the call alone, never the loop
// that serves everyone; the loop answers the call when its deadline passes
// and forgets the thread, which ends whenever the page comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ctxsim/owned_fd.h"

namespace ctxsim {

class MemoryJobs {
 public:
  MemoryJobs();
  MemoryJobs(const MemoryJobs&) = delete;
  MemoryJobs& operator=(const MemoryJobs&) = delete;

  // Readable once a job has finished.
  int fd() const { return shared_->event.get(); }
  // Runs `job` on a thread of its own; `token` comes back from
  // take_finished() once it has run. -1 with errno when no thread could be
  // started, or when `limit` jobs run already.
  int start(std::uint64_t token, std::function<void()> job, std::size_t limit);
  std::vector<std::uint64_t> take_finished();
  // Jobs started and not yet finished, stalled ones included.
  std::size_t running() const;

 private:
  // Shared with the threads, which may outlive the loop that started them.
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::uint64_t> finished;
    std::size_t running = 0;
    OwnedFd event;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ctxsim
