// SPDX-License-Identifier: ISC
// SCM_RIGHTS messages of one descriptor each.
#include "ctxsim/fd_passing.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace ctxsim {
namespace {

// A message header over `bytes` with room for one descriptor in `control`.
msghdr one_descriptor_message(iovec& bytes, char* control, std::size_t control_size) {
  // Value-initialised, so msg_name stays null and msg_flags zero; the caller sizes `control` with
  // CMSG_SPACE so it holds exactly one int's control header.
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = control_size;
  return message;
}

}  // namespace

int send_fd(int socket, int fd, std::string_view data) {
  // The iovec field is a non-const pointer, but sendmsg only reads the bytes.
  iovec bytes{const_cast<char*>(data.data()), data.size()};
  // Zeroed and aligned for cmsghdr, so CMSG_FIRSTHDR below finds room for the header in this
  // buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_descriptor_message(bytes, control, sizeof control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
  ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(data.size())) return 0;
  if (sent >= 0) errno = EMSGSIZE;  // cut short: the other side takes none of it
  return -1;
}

quarnkit::OwnedFd receive_fd(int socket, std::string& data) {
  char buffer[NAME_MAX + 2];
  iovec bytes{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_descriptor_message(bytes, control, sizeof control);
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor as it arrives; interrupted
    // waits are retried.
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Zero bytes (peer closed) or an error both yield an invalid descriptor.
  if (n <= 0) return quarnkit::OwnedFd();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  // Only the first control header is read, and it must carry exactly one int.
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
    return quarnkit::OwnedFd();
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  data.assign(buffer, static_cast<std::size_t>(n));
  return quarnkit::OwnedFd(fd);
}

}  // namespace ctxsim
