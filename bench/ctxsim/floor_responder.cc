// SPDX-License-Identifier: ISC
// ctxsim_floor [--hold WORD] COMMAND [ARGS...]: the least a seccomp
// user-notification responder can do, as the floor of the ctxsim figure.
// COMMAND runs under a filter that hands the context call (and nothing
// else) to this process, which receives each call and answers it with 0,
// until the word 0xffffffff comes (the caller's last call; a listener
// without users would otherwise block the receive for ever). With --hold,
// calls of command WORD are never answered: what the kernel alone charges
// for calls held pending, as ctxsim holds waits.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kContextCall = 236;
constexpr unsigned long long kDone = 0xffffffff;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  _exit(1);
}

int install_filter() {
  // Only the context call, whatever the architecture: the caller is this
  // machine's own program.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kContextCall, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl");
  int listener = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
  if (listener < 0) fail("seccomp");
  return listener;
}

// A message of one byte with room for one descriptor.
struct OneDescriptor {
  char byte = 'l';
  iovec bytes{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{nullptr, 0, &bytes, 1, control, sizeof control, 0};
};

void send_fd(int socket, int fd) {
  OneDescriptor m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (sendmsg(socket, &m.message, 0) != 1) fail("sendmsg");
}

int receive_fd(int socket) {
  OneDescriptor m;
  if (recvmsg(socket, &m.message, 0) != 1) fail("recvmsg");
  int fd;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.message)), sizeof fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool holds = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
  const int first = holds ? 3 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: ctxsim_floor [--hold WORD] COMMAND [ARGS...]\n");
    return 2;
  }
  const unsigned long long held = holds ? std::strtoull(argv[2], nullptr, 0) : kDone;
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) fail("socketpair");
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    send_fd(sockets[1], install_filter());
    execv(argv[first], argv + first);
    fail(argv[first]);
  }
  int listener = receive_fd(sockets[0]);
  seccomp_notif notif;
  seccomp_notif_resp resp;
  for (;;) {
    std::memset(&notif, 0, sizeof notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      fail("SECCOMP_IOCTL_NOTIF_RECV");
    }
    if (holds && (notif.data.args[0] & 0xffffffff) == held) continue;
    std::memset(&resp, 0, sizeof resp);
    resp.id = notif.id;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    if (notif.data.args[0] == kDone) break;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
