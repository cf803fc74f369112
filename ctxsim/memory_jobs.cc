// SPDX-License-Identifier: ISC
#include "ctxsim/memory_jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ctxsim/caller_memory.h"

namespace ctxsim {
namespace {

// The paths a record may point to (the mapping records have two).
constexpr std::size_t kMaxPaths = 2;
// Counts the path fields of each command at compile time; with the assertion below, a command with
// a third path stops the build instead of losing paths, since run_job copies at most kMaxPaths
// into a reply.
constexpr bool paths_fit() {
  for (const Command& command : kCommands) {
    std::size_t paths = 0;
    for (const Field& field : command.fields) paths += field.kind == FieldKind::path ? 1 : 0;
    if (paths > kMaxPaths) return false;
  }
  return true;
}
static_assert(paths_fit(), "a record holds more paths than a reply carries");

// Sent whole as one seqpacket message; serve drops any message whose size differs from this
// struct's, so both ends must agree on its layout.
struct Request {
  std::uint64_t token;
  std::int32_t tid;
  std::uint32_t word;  // the command, for a read
  std::uint64_t address;
  std::uint32_t write_size;  // 0: a read
  unsigned char bytes[kMaxNameLength + 1];
};

// The fixed part of a reply; the path bytes follow it packed in order, each path_length[i] long,
// which is why kMaxReply adds room for two PATH_MAX paths.
struct Reply {
  std::uint64_t token;
  std::int32_t write;
  std::int32_t opened;
  std::int32_t record_error;
  std::int32_t written;
  unsigned char record[kMaxRecordSize];
  std::uint32_t path_count;
  std::int32_t path_present[kMaxPaths];
  std::int32_t path_error[kMaxPaths];
  std::uint32_t path_length[kMaxPaths];
  // then the paths' bytes, one after the other
};

constexpr std::size_t kMaxReply = sizeof(Reply) + kMaxPaths * PATH_MAX;

// The owner a guest's job counts against: its context, or one owner of
// their own for the callers that could not be placed.
constexpr std::uint64_t kUnplaced = std::uint64_t{1} << 32;
// kUnplaced is one above the largest 32-bit context number, so unplaced callers share one count
// without colliding with a context: context 7 gives key 7, an empty owner gives 4294967296.
std::uint64_t owner_key(const JobOwner& owner) { return owner ? *owner : kUnplaced; }
// Only a placed caller in context 0 is the host; an unplaced caller counts as a guest.
bool is_host(const JobOwner& owner) { return owner && *owner == 0; }

// One message with at most one descriptor.
ssize_t send_message(int socket, const void* data, std::size_t size, int fd) {
  iovec bytes{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  // Room for exactly one descriptor; it is attached only when fd >= 0, otherwise msg_control stays
  // null and no descriptor goes.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE; an interrupted send is
    // retried.
    n = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t receive_message(int socket, void* data, std::size_t size, quarnkit::OwnedFd& fd, int flags) {
  iovec bytes{data, size};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC keeps a received descriptor from crossing an exec; `flags` lets
    // take_finished add MSG_DONTWAIT.
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  // Only a single SCM_RIGHTS header holding one int is taken; otherwise `fd` is left as it was.
  if (header != nullptr && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
    int received;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    fd = quarnkit::OwnedFd(received);
  }
  return n;
}

// ---- The servant ----------------------------------------------------------

struct Job {
  int socket;
  Request request;
  quarnkit::OwnedFd memory;  // a write's
};

void* run_job(void* argument) {
  // The thread owns the job from here; it is freed when run_job returns.
  std::unique_ptr<Job> job(static_cast<Job*>(argument));
  const Request& request = job->request;
  std::vector<char> out(kMaxReply);
  Reply reply{};
  reply.token = request.token;
  // The header goes in last, once the counts are known; path bytes are appended after it starting
  // at sizeof reply.
  std::size_t size = sizeof reply;
  CallerMemory memory;
  // A nonzero write_size marks a write, whose request came with the memory descriptor an earlier
  // read opened.
  if (request.write_size != 0) {
    reply.write = 1;
    memory.adopt(std::move(job->memory));
    reply.written = memory.write(request.address, request.bytes, request.write_size) == 0 ? 1 : 0;
  } else if (const Command* command = find_command(request.word); command != nullptr) {
    // For an unknown command word none of this runs, and the reply is all zeros but its token;
    // opened 0 tells the loop the caller's memory could not be opened.
    reply.opened = memory.open(request.tid) == 0 ? 1 : 0;
    std::array<unsigned char, kMaxRecordSize> record{};
    std::vector<PathRead> paths;
    if (reply.opened) reply.record_error = read_record(*command, memory, request.address, record, paths);
    std::memcpy(reply.record, record.data(), record.size());
    // Counts and lengths are clamped to kMaxPaths and PATH_MAX so the bytes always fit in out's
    // kMaxReply.
    reply.path_count = static_cast<std::uint32_t>(std::min(paths.size(), kMaxPaths));
    for (std::size_t i = 0; i < reply.path_count; ++i) {
      reply.path_present[i] = paths[i].present ? 1 : 0;
      reply.path_error[i] = paths[i].error;
      reply.path_length[i] = static_cast<std::uint32_t>(std::min<std::size_t>(paths[i].text.size(), PATH_MAX));
      std::memcpy(out.data() + size, paths[i].text.data(), reply.path_length[i]);
      size += reply.path_length[i];
    }
  }
  std::memcpy(out.data(), &reply, sizeof reply);
  // The memory goes back with a read, for the answer's write.
  send_message(job->socket, out.data(), size, reply.write == 0 && reply.opened ? memory.fd() : -1);
  return nullptr;
}

// Serves requests until ctxsim's last copy closes its end. Nothing else of
// ctxsim's stays open here: a listener held here would outlive ctxsim, and
// a standard descriptor held by a stalled thread would keep a pipe open.
[[noreturn]] void serve(int socket) {
  // If /dev/null cannot be opened, 0 to 2 stay as they are; if it lands on one of them, that one
  // is not duplicated onto itself.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (null >= 0 && null != fd) dup2(null, fd);
  // With the socket at 3, closing everything from 4 up leaves only the standard descriptors and
  // the socket open.
  if (socket != 3) {
    dup2(socket, 3);
    socket = 3;
  }
  syscall(SYS_close_range, 4U, ~0U, 0U);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    auto job = std::make_unique<Job>();
    job->socket = socket;
    ssize_t n = receive_message(socket, &job->request, sizeof job->request, job->memory, 0);
    // A zero-length receive means every ctxsim copy has closed its end; any error but EINTR ends
    // the servant too.
    if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
    // A message of the wrong size gets no reply, so its token never comes back.
    if (n != static_cast<ssize_t>(sizeof job->request)) continue;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A job copies a record and a path or two.
    pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    pthread_t thread;
    // On success the thread owns the job, so the pointer is released here.
    if (pthread_create(&thread, &attributes, run_job, job.get()) == 0) {
      job.release();
    } else {
      // No thread: the call fails as its record could not be read.
      Reply reply{};
      reply.token = job->request.token;
      reply.write = job->request.write_size != 0;
      send_message(socket, &reply, sizeof reply, -1);
    }
    pthread_attr_destroy(&attributes);
  }
}

}  // namespace

// On socketpair or fork failure socket_ stays invalid and send answers every job with EAGAIN.
MemoryJobs::MemoryJobs(std::size_t per_context) : per_context_(std::min(per_context, kMaxContextMemoryJobs)) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  quarnkit::OwnedFd ours(ends[0]), theirs(ends[1]);
  servant_ = fork();
  if (servant_ == 0) {
    // The child drops ctxsim's end at once, so only ctxsim's copies hold it; serve never returns.
    ours.reset();
    serve(theirs.release());  // the servant's own from here, as its descriptor 3
  }
  theirs.reset();
  if (servant_ < 0) return;
  socket_ = std::move(ours);
}

MemoryJobs::~MemoryJobs() {
  // Closed first, so the servant ends; reaped where it is ctxsim's own
  // child and has ended, never waited for (a stalled thread keeps it).
  socket_.reset();
  // WNOHANG reaps the servant only if it has already ended.
  if (servant_ > 0) waitpid(servant_, nullptr, WNOHANG);
}

// Bounds checked in order: everyone's, then the guests', then the owner's. The host passes while
// running_ < 4096 even with guests holding all 3072 of theirs.
bool MemoryJobs::room_for(const JobOwner& owner) const {
  if (running_ >= kMaxMemoryJobs) return false;
  if (is_host(owner)) return true;
  if (guest_jobs_.size() >= kMaxGuestMemoryJobs) return false;
  auto it = per_owner_.find(owner_key(owner));
  return it == per_owner_.end() || it->second < per_context_;
}

// Host tokens are not in guest_jobs_ and only lower running_; an owner's entry is erased at zero,
// so per_owner_ holds only owners with jobs under way.
void MemoryJobs::job_ended(std::uint64_t token) {
  if (running_ > 0) --running_;
  auto job = guest_jobs_.find(token);
  if (job == guest_jobs_.end()) return;
  auto count = per_owner_.find(job->second);
  if (count != per_owner_.end() && --count->second == 0) per_owner_.erase(count);
  guest_jobs_.erase(job);
}

// The counts grow only once the request has gone; a failed send leaves them as they were, with
// errno from sendmsg.
int MemoryJobs::send(std::uint64_t token, const JobOwner& owner, pid_t tid, std::uint32_t word,
                     std::uint64_t address, const MemoryWrite* what, int memory) {
  if (!socket_.valid() || !room_for(owner)) {
    errno = EAGAIN;
    return -1;
  }
  Request request{};
  request.token = token;
  request.tid = tid;
  request.word = word;
  request.address = address;
  if (what != nullptr) {
    // At most sizeof request.bytes bytes of the write travel.
    request.write_size = static_cast<std::uint32_t>(std::min(what->size, sizeof request.bytes));
    std::memcpy(request.bytes, what->bytes.data(), request.write_size);
  }
  if (send_message(socket_.get(), &request, sizeof request, memory) != static_cast<ssize_t>(sizeof request)) return -1;
  ++running_;
  if (!is_host(owner)) {
    guest_jobs_[token] = owner_key(owner);
    ++per_owner_[owner_key(owner)];
  }
  return 0;
}

int MemoryJobs::read(std::uint64_t token, const JobOwner& owner, pid_t tid, const Command& command,
                     std::uint64_t address) {
  return send(token, owner, tid, command.word, address, nullptr, -1);
}

int MemoryJobs::write(std::uint64_t token, const JobOwner& owner, int memory, const MemoryWrite& what) {
  // A zero size would be read by run_job as a read, and a write needs the memory a read opened.
  if (memory < 0 || what.size == 0) {
    errno = EINVAL;
    return -1;
  }
  return send(token, owner, 0, 0, what.address, &what, memory);
}

std::vector<MemoryResult> MemoryJobs::take_finished() {
  std::vector<MemoryResult> finished;
  std::vector<char> in(kMaxReply);
  for (;;) {
    quarnkit::OwnedFd memory;
    // Non-blocking: the loop stops at the first absent or short message.
    ssize_t n = receive_message(socket_.get(), in.data(), in.size(), memory, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(Reply))) return finished;
    Reply reply;
    std::memcpy(&reply, in.data(), sizeof reply);
    // The job stops counting against its bounds as soon as its reply arrives.
    job_ended(reply.token);
    MemoryResult& result = finished.emplace_back();
    result.token = reply.token;
    result.write = reply.write != 0;
    result.written = reply.written != 0;
    result.record_error = reply.record_error;
    std::memcpy(result.record.data(), reply.record, sizeof reply.record);
    // The memory is kept only for a read that opened it; any other descriptor received is closed
    // when `memory` leaves scope.
    if (!result.write && reply.opened) result.memory = std::move(memory);
    std::size_t at = sizeof reply;
    for (std::uint32_t i = 0; i < reply.path_count && i < kMaxPaths; ++i) {
      PathRead& path = result.paths.emplace_back();
      path.present = reply.path_present[i] != 0;
      path.error = reply.path_error[i];
      // Each length is clamped to the bytes actually received, so a short reply cannot be read
      // past its end.
      std::size_t length = std::min<std::size_t>(reply.path_length[i], static_cast<std::size_t>(n) - at);
      path.text.assign(in.data() + at, length);
      at += length;
    }
  }
}

}  // namespace ctxsim
