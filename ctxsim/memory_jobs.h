// SPDX-License-Identifier: ISC
// Reads and writes of callers' memory, away from the loop. A guest decides
// where its records lie: on a page that its own file server never
// delivers, a read blocks in the kernel for as long as the guest likes,
// and no signal ends it. So each read and write runs on a thread of its
// own, in a servant process that ctxsim starts first: a stalled thread
// holds back its call alone (the loop answers it when its time is up), and
// never ctxsim's own end, which a thread of ctxsim's would hold back until
// the page came. The servant ends when every ctxsim copy has closed its
// end of the socket; a stalled thread then keeps only the servant.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/memory_jobs.h: for the program ctxsim alone"
#endif

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctxsim/commands.h"
#include "ctxsim/memory_job_limits.h"
#include "runtime/owned_fd.h"
#include "ctxsim/wire.h"

namespace ctxsim {

// Whose job it is: the caller's context as it was placed before the read,
// empty for a caller that could not be placed (a guest, never the host).
using JobOwner = std::optional<std::uint32_t>;

// What a job did.
struct MemoryResult {
  std::uint64_t token = 0;
  bool write = false;
  // A read: the caller's memory, opened (invalid when the caller had gone),
  // the record and its paths as read_record left them.
  quarnkit::OwnedFd memory;
  int record_error = 0;
  std::array<unsigned char, kMaxRecordSize> record{};
  std::vector<PathRead> paths;
  // A write: whether every byte went.
  bool written = false;
};

class MemoryJobs {
 public:
  // Starts the servant; without one (fork failed), every job fails with
  // EAGAIN. A guest context may have `per_context` jobs under way (at most
  // kMaxContextMemoryJobs).
  explicit MemoryJobs(std::size_t per_context = kMaxContextMemoryJobs);
  ~MemoryJobs();
  MemoryJobs(const MemoryJobs&) = delete;
  MemoryJobs& operator=(const MemoryJobs&) = delete;

  // Readable once a job has finished.
  int fd() const { return socket_.get(); }
  // Reads the record of `command` at `address` from thread `tid`'s memory.
  int read(std::uint64_t token, const JobOwner& owner, pid_t tid, const Command& command, std::uint64_t address);
  // Writes into the memory a read opened.
  int write(std::uint64_t token, const JobOwner& owner, int memory, const MemoryWrite& what);
  // The jobs finished since; a job's token comes back once. A job beyond
  // the bounds above fails with EAGAIN: a job counts against them from its
  // start until its token comes back here, also when its call was answered
  // meanwhile (its thread still waits in the servant). A token has one job
  // under way at a time.
  std::vector<MemoryResult> take_finished();

 private:
  int send(std::uint64_t token, const JobOwner& owner, pid_t tid, std::uint32_t word, std::uint64_t address,
           const MemoryWrite* what, int memory);
  bool room_for(const JobOwner& owner) const;
  void job_ended(std::uint64_t token);
  quarnkit::OwnedFd socket_;
  pid_t servant_ = -1;
  std::size_t per_context_;
  std::size_t running_ = 0;
  // The guests' jobs under way: their owners (by token), and how many each
  // owner has. The owner is the context's number; the callers that could
  // not be placed share one owner beyond every context's number.
  std::unordered_map<std::uint64_t, std::uint64_t> guest_jobs_;
  std::unordered_map<std::uint64_t, std::size_t> per_owner_;
};

}  // namespace ctxsim
