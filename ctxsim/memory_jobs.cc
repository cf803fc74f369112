// SPDX-License-Identifier: ISC
#include "ctxsim/memory_jobs.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace ctxsim {

MemoryJobs::MemoryJobs() : shared_(std::make_shared<Shared>()) {
  shared_->event = OwnedFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

namespace {

struct Started {
  std::shared_ptr<void> keep;  // the shared state, alive while the thread runs
  std::function<void()> job;
  std::function<void()> finish;
};

void* run_job(void* argument) {
  std::unique_ptr<Started> started(static_cast<Started*>(argument));
  started->job();
  started->finish();
  return nullptr;
}

}  // namespace

// pthread_create rather than std::thread: a thread that cannot be started
// is a failure to answer, not the end of the program.
int MemoryJobs::start(std::uint64_t token, std::function<void()> job, std::size_t limit) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->event.valid() || shared_->running >= limit) {
      errno = shared_->event.valid() ? EAGAIN : EBADF;
      return -1;
    }
    ++shared_->running;
  }
  Shared* shared = shared_.get();
  auto started = std::make_unique<Started>(Started{shared_, std::move(job), [shared, token] {
                                                     std::lock_guard<std::mutex> lock(shared->mutex);
                                                     shared->finished.push_back(token);
                                                     --shared->running;
                                                     std::uint64_t one = 1;
                                                     (void)!write(shared->event.get(), &one, sizeof one);
                                                   }});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Small stacks: a job copies a record and a path or two.
  pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, run_job, started.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    --shared_->running;
    errno = error;
    return -1;
  }
  started.release();
  return 0;
}

std::vector<std::uint64_t> MemoryJobs::take_finished() {
  std::uint64_t count = 0;
  (void)!read(shared_->event.get(), &count, sizeof count);
  std::vector<std::uint64_t> finished;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  finished.swap(shared_->finished);
  return finished;
}

std::size_t MemoryJobs::running() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->running;
}

}  // namespace ctxsim
