// SPDX-License-Identifier: ISC
// A file server that stops answering, for the tests and the benchmark: how
// a hostile guest makes any process that touches one of its pages block in
// the kernel. Not a suite program; built for the tests (ctxsim-stallfs) and
// the ctxsim figure (ctxsim_stallfs) only.
//
//   ctxsim-stallfs MOUNTPOINT        (as root)
//
// Mounts a FUSE file system at MOUNTPOINT, speaking the kernel's protocol
// through /dev/fuse, with one file: "page", 4096 bytes, mode 0644. Prints
// "ready" once mounted. Every read of "page" is held unanswered, and printed
// as "stalled", until standard input reaches its end or SIGTERM comes: then
// the held reads and all later ones get 4096 bytes of 'x', the file system
// is lazily unmounted, and the program exits 0 once the kernel lets it go
// (when the last process using it has closed it).
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/owned_fd.h"

namespace {

constexpr std::uint64_t kPageNode = 2;
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint32_t kMaxWrite = 4096;
// The kernel refuses a read of /dev/fuse shorter than its largest request
// (a write of max_write bytes with its headers, at least 8 KiB).
constexpr std::size_t kRequestBufferSize = 64 * 1024;

struct HeldRead {
  std::uint64_t unique;
  std::uint64_t offset;
  std::uint32_t size;
};

struct Server {
  int fuse = -1;
  const char* mount_point = nullptr;
  bool released = false;
  std::vector<HeldRead> held;
};

struct Request {
  fuse_in_header header;
  const char* payload;
  std::size_t payload_size;
};

void say(std::string_view line) {
  // A test that stopped listening must not end the server with SIGPIPE
  // (ignored in main), so a failed write is simply dropped.
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return;
}

// One reply, header and payload in one write as the kernel requires. A
// reply to a request the kernel has dropped meanwhile (its caller was
// killed) fails with ENOENT: nothing is left to do then.
void reply(const Server& server, std::uint64_t unique, int error, const void* data = nullptr,
           std::size_t size = 0) {
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + size);
  out.error = -error;
  out.unique = unique;
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
  if (writev(server.fuse, parts, size == 0 ? 1 : 2) < 0) return;
}

template <typename T>
void reply_with(const Server& server, std::uint64_t unique, const T& record) {
  reply(server, unique, 0, &record, sizeof record);
}

// The request's fixed record; false when the kernel sent less than it.
template <typename T>
bool payload_as(const Request& request, T& record) {
  if (request.payload_size < sizeof record) return false;
  std::memcpy(&record, request.payload, sizeof record);
  return true;
}

bool attr_of(std::uint64_t node, fuse_attr& attr) {
  attr = {};
  attr.ino = node;
  if (node == FUSE_ROOT_ID) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else if (node == kPageNode) {
    attr.mode = S_IFREG | 0644;
    attr.nlink = 1;
    attr.size = kPageSize;
    attr.blocks = kPageSize / 512;
  } else {
    return false;
  }
  attr.blksize = kPageSize;
  return true;
}

// The bytes asked for, up to the end of the file: a short or long answer
// would leave the kernel's page cache wrong for the next reader.
void answer_read(const Server& server, const HeldRead& read) {
  static const std::string page(kPageSize, 'x');
  std::size_t size = 0;
  if (read.offset < kPageSize) size = std::min<std::uint64_t>(read.size, kPageSize - read.offset);
  reply(server, read.unique, 0, page.data() + (size == 0 ? 0 : read.offset), size);
}

void on_init(Server& server, const Request& request) {
  // The first four fields are all every kernel since 7.0 sends and all this
  // server needs.
  fuse_init_in in{};
  std::memcpy(&in, request.payload, std::min(request.payload_size, sizeof in));
  if (in.major != FUSE_KERNEL_VERSION) return reply(server, request.header.unique, EPROTO);
  fuse_init_out out{};
  out.major = FUSE_KERNEL_VERSION;
  out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
  out.max_readahead = in.max_readahead;
  out.max_background = 16;
  out.congestion_threshold = 12;
  out.max_write = kMaxWrite;
  out.time_gran = 1;
  reply_with(server, request.header.unique, out);
}

void on_getattr(Server& server, const Request& request) {
  fuse_attr_out out{};
  if (!attr_of(request.header.nodeid, out.attr)) return reply(server, request.header.unique, ENOENT);
  reply_with(server, request.header.unique, out);
}

void on_lookup(Server& server, const Request& request) {
  std::string_view name(request.payload, strnlen(request.payload, request.payload_size));
  if (request.header.nodeid != FUSE_ROOT_ID || name != "page") return reply(server, request.header.unique, ENOENT);
  fuse_entry_out out{};
  out.nodeid = kPageNode;
  attr_of(kPageNode, out.attr);
  reply_with(server, request.header.unique, out);
}

// No FOPEN_DIRECT_IO, so the file can be mapped and its reads go through
// the page cache; no FOPEN_KEEP_CACHE, so each open drops what an earlier
// one cached and its reads come here again.
void on_open(Server& server, const Request& request) {
  fuse_open_out out{};
  reply_with(server, request.header.unique, out);
}

void on_read(Server& server, const Request& request) {
  fuse_read_in in{};
  if (!payload_as(request, in)) return reply(server, request.header.unique, EIO);
  if (request.header.nodeid != kPageNode) return reply(server, request.header.unique, EISDIR);
  HeldRead read{request.header.unique, in.offset, in.size};
  if (server.released) return answer_read(server, read);
  server.held.push_back(read);
  say("stalled\n");
}

void on_statfs(Server& server, const Request& request) {
  fuse_statfs_out out{};
  out.st.blocks = 1;
  out.st.files = 2;
  out.st.bsize = kPageSize;
  out.st.frsize = kPageSize;
  out.st.namelen = 255;
  reply_with(server, request.header.unique, out);
}

// Also an empty directory listing: nothing needs "page" listed.
void on_success(Server& server, const Request& request) { reply(server, request.header.unique, 0); }

// The kernel expects no answer to these.
void on_no_reply(Server&, const Request&) {}

struct Operation {
  std::uint32_t opcode;
  void (*handle)(Server&, const Request&);
};

constexpr Operation kOperations[] = {
    {FUSE_INIT, on_init},           {FUSE_GETATTR, on_getattr},    {FUSE_LOOKUP, on_lookup},
    {FUSE_OPEN, on_open},           {FUSE_OPENDIR, on_open},       {FUSE_READ, on_read},
    {FUSE_READDIR, on_success},     {FUSE_RELEASE, on_success},    {FUSE_RELEASEDIR, on_success},
    {FUSE_FLUSH, on_success},       {FUSE_ACCESS, on_success},     {FUSE_DESTROY, on_success},
    {FUSE_STATFS, on_statfs},       {FUSE_INTERRUPT, on_no_reply}, {FUSE_FORGET, on_no_reply},
    {FUSE_BATCH_FORGET, on_no_reply},
};

void handle(Server& server, const Request& request) {
  for (const Operation& operation : kOperations)
    if (operation.opcode == request.header.opcode) return operation.handle(server, request);
  reply(server, request.header.unique, ENOSYS);
}

// Answers every held read and lets the file system go: processes that
// still use it keep it until they close it, new ones no longer find it.
void release(Server& server) {
  if (server.released) return;
  server.released = true;
  for (const HeldRead& read : server.held) answer_read(server, read);
  server.held.clear();
  umount2(server.mount_point, MNT_DETACH);
}

// One request from /dev/fuse: 1 when served, 0 once the file system is gone,
// -1 with errno on a failure.
int serve_one(Server& server) {
  static char buffer[kRequestBufferSize];
  ssize_t n = read(server.fuse, buffer, sizeof buffer);
  if (n < 0) {
    // A read that meets the unmount halfway fails with ECONNABORTED.
    if (errno == ENODEV || errno == ECONNABORTED) return 0;
    // Nothing there after all, or a request withdrawn while it was read.
    if (errno == EAGAIN || errno == EINTR || errno == ENOENT) return 1;
    return -1;
  }
  Request request{};
  if (static_cast<std::size_t>(n) < sizeof request.header) {
    errno = EPROTO;
    return -1;
  }
  std::memcpy(&request.header, buffer, sizeof request.header);
  request.payload = buffer + sizeof request.header;
  request.payload_size = static_cast<std::size_t>(n) - sizeof request.header;
  handle(server, request);
  return 1;
}

// Whether standard input is still open: false at its end, or when it
// cannot be read at all.
bool drain_input() {
  char buffer[256];
  ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

int fail(const char* step, const char* what) {
  std::fprintf(stderr, "ctxsim-stallfs: %s %s: %s\n", step, what, std::strerror(errno));
  return 1;
}

int serve(Server& server, int signals) {
  bool input_open = true;
  for (;;) {
    pollfd waits[3] = {{server.fuse, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      release(server);
      errno = saved;
      return fail("poll", "/dev/fuse");
    }
    if (waits[2].revents != 0) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) > 0) release(server);
    }
    if (waits[1].revents != 0 && !drain_input()) {
      input_open = false;
      release(server);
    }
    if (waits[0].revents != 0) {
      int served = serve_one(server);
      if (served == 0) return 0;
      if (served < 0) {
        int saved = errno;
        release(server);
        errno = saved;
        return fail("read", "/dev/fuse");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ctxsim-stallfs MOUNTPOINT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM comes through the poll loop, so it can release the stall
  // between two requests.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  quarnkit::OwnedFd signals(signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return fail("signalfd", "SIGTERM");

  // Non-blocking: a request that poll announced may be withdrawn before it
  // is read, and the loop must not wait then.
  quarnkit::OwnedFd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fuse.valid()) return fail("open", "/dev/fuse");
  std::string options =
      "fd=" + std::to_string(fuse.get()) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (mount("ctxsim-stallfs", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return fail("mount", argv[1]);
  say("ready\n");

  Server server;
  server.fuse = fuse.get();
  server.mount_point = argv[1];
  return serve(server, signals.get());
}
