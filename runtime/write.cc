// SPDX-License-Identifier: ISC
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit {

void write_str(int fd, std::string_view text) {
  // A failing message write changes nothing about what the program does next.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

namespace {

// Sends the vectors, stepping past what each writev(2) took: a pipe or a
// terminal may take part of a long message, and a signal may interrupt the
// call before it takes anything.
void write_vectors(int fd, iovec* vectors, int count) {
  while (count > 0) {
    ssize_t written = ::writev(fd, vectors, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= vectors->iov_len) {
      left -= vectors->iov_len;
      ++vectors;
      --count;
    }
    if (count > 0) {
      vectors->iov_base = static_cast<char*>(vectors->iov_base) + left;
      vectors->iov_len -= left;
    }
  }
}

}  // namespace

void write_pieces(int fd, std::span<const std::string_view> pieces) {
  while (!pieces.empty()) {
    iovec vectors[kMaxMessagePieces];
    int count = 0;
    std::size_t taken = 0;
    for (; taken < pieces.size() && taken < kMaxMessagePieces; ++taken) {
      std::string_view piece = pieces[taken];
      if (piece.empty()) continue;
      // writev(2) only reads the bytes; iovec has no const form.
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    pieces = pieces.subspan(taken);
    write_vectors(fd, vectors, count);
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    if (written == 0) {
      // write(2) taking nothing of a non-empty buffer has no error of its own.
      errno = EIO;
      return -1;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace quarnkit
