// SPDX-License-Identifier: ISC
#include "tests/namebroker/libc_accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace quarnkit::namebroker::testing {
namespace {

// Whole reads and writes over the pipes; false at the end or a failure.
bool send(int fd, const void* data, std::size_t size) {
  // Loops over partial writes; a write of zero bytes counts as failure, so the loop cannot spin.
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receive(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    if (n == -1 && errno == EINTR) continue;
    // A read of 0 at end of file returns false, which serve takes as the parent having closed its
    // pipe.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_text(int fd, std::string_view text) {
  std::uint64_t size = text.size();
  // Frames text as an 8-byte length in host order, then its bytes. Both ends run in the same
  // process image, so the byte order agrees.
  return send(fd, &size, sizeof size) && send(fd, text.data(), text.size());
}

bool receive_text(int fd, std::string* text) {
  std::uint64_t size = 0;
  if (!receive(fd, &size, sizeof size)) return false;
  // A size of 0 leaves an empty text, and the read loop then returns true without reading.
  text->resize(size);
  return receive(fd, text->data(), size);
}

bool write_file(const std::string& path, std::string_view text) {
  // In place: the bind mount holds this inode.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd == -1) return false;
  bool written = send(fd, text.data(), text.size());
  // The descriptor is closed even after a failed write, and both steps must succeed.
  return close(fd) == 0 && written;
}

bool create_empty(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd != -1 && close(fd) == 0;
}

bool bind_over(const std::string& source, const char* target) {
  // After unshare, the bind shows the source's inode at the target within the child's mount
  // namespace only.
  return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// The child: one question at a time, until the parent closes its pipe.
[[noreturn]] void serve(int requests, int answers, const std::string& dir, int ready) {
  const std::string users_file = dir + "/passwd", groups_file = dir + "/group", nsswitch = dir + "/nsswitch.conf";
  // The order matters: first a new mount namespace, then / made recursively private so the binds
  // do not propagate out, then an nsswitch.conf naming only files, then the binds. The && chain
  // stops at the first failing step, whose errno is reported.
  bool set_up = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                write_file(nsswitch, "passwd: files\ngroup: files\n") && bind_over(users_file, "/etc/passwd") &&
                bind_over(groups_file, "/etc/group") && bind_over(nsswitch, "/etc/nsswitch.conf");
  int error = set_up ? 0 : errno;
  // The parent blocks in start on this single int: 0, or the errno of the failed step.
  send(ready, &error, sizeof error);
  close(ready);
  if (!set_up) _exit(1);
  for (;;) {
    char format = 0;
    std::string text;
    std::uint64_t count = 0;
    // A question is a 1-byte format tag, the file text, an 8-byte count, then that many names.
    // Failing to read the header, as when the parent closes, ends the child with status 0.
    if (!receive(requests, &format, 1) || !receive_text(requests, &text) || !receive(requests, &count, sizeof count))
      _exit(0);
    bool users = format == static_cast<char>(AccountFormat::passwd);
    // The file is rewritten for each question, so every name in it is looked up against this text.
    if (!write_file(users ? users_file : groups_file, text)) _exit(1);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string name;
      if (!receive_text(requests, &name)) _exit(1);
      // Byte 0 becomes 1 when the name is found and is followed by the 4 id bytes; otherwise the
      // 0xff bytes are ignored by lookup.
      unsigned char answer[5] = {0, 0xff, 0xff, 0xff, 0xff};
      std::uint32_t id = 0;
      bool found = false;
      if (users) {
        // c_str would cut a name at a NUL, which is why candidate_names leaves such names out.
        const ::passwd* entry = getpwnam(name.c_str());
        found = entry != nullptr;
        if (found) id = entry->pw_uid;
      } else {
        const ::group* entry = getgrnam(name.c_str());
        found = entry != nullptr;
        if (found) id = entry->gr_gid;
      }
      if (found) {
        answer[0] = 1;
        std::memcpy(answer + 1, &id, sizeof id);
      }
      if (!send(answers, answer, sizeof answer)) _exit(1);
    }
  }
}

}  // namespace

int LibcAccounts::start() {
  // mkdtemp replaces the X's in place, giving a new directory that only this object uses.
  char pattern[] = "/tmp/libc-accounts-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  dir_ = pattern;
  for (const char* name : {"/passwd", "/group", "/nsswitch.conf"})
    if (!create_empty(dir_ + name)) return -1;
  int requests[2], answers[2], ready[2];
  if (pipe2(requests, O_CLOEXEC) == -1 || pipe2(answers, O_CLOEXEC) == -1 || pipe2(ready, O_CLOEXEC) == -1)
    return -1;
  child_ = fork();
  if (child_ == -1) return -1;
  if (child_ == 0) {
    // The child closes the parent's ends, so its reads see end of file once the parent closes its
    // side.
    close(requests[1]);
    close(answers[0]);
    close(ready[0]);
    serve(requests[0], answers[1], dir_, ready[1]);
  }
  close(requests[0]);
  close(answers[1]);
  close(ready[1]);
  to_child_ = requests[1];
  from_child_ = answers[0];
  int error = 0;
  // If the child dies before writing, receive fails and errno becomes EIO; otherwise it is the
  // child's own error, which the test prints with strerror.
  bool told = receive(ready[0], &error, sizeof error);
  close(ready[0]);
  if (!told || error != 0) {
    errno = told ? error : EIO;
    return -1;
  }
  return 0;
}

std::vector<std::optional<std::uint32_t>> LibcAccounts::lookup(AccountFormat format, std::string_view text,
                                                              const std::vector<std::string>& names) {
  std::vector<std::optional<std::uint32_t>> found;
  char tag = static_cast<char>(format);
  std::uint64_t count = names.size();
  // Every name is sent before any answer is read, and the child then answers them in order, one at
  // a time.
  bool sent = send(to_child_, &tag, 1) && send_text(to_child_, text) && send(to_child_, &count, sizeof count);
  for (const std::string& name : names) sent = sent && send_text(to_child_, name);
  // Without the child no comparison is possible, so a broken pipe ends the test process.
  if (!sent) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    unsigned char answer[5];
    if (!receive(from_child_, answer, sizeof answer)) std::abort();
    std::uint32_t id = 0;
    std::memcpy(&id, answer + 1, sizeof id);
    found.push_back(answer[0] == 1 ? std::optional<std::uint32_t>(id) : std::nullopt);
  }
  return found;
}

std::vector<std::string> candidate_names(std::string_view text) {
  // Fixed names, including the empty name and near misses, are always asked. Each line adds the
  // text before its first colon, both raw and with leading white space removed. The set drops
  // duplicates.
  std::set<std::string> names = {"", "alice", "bob", "+alice", "-alice", "alic", "carol"};
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string_view name = line.substr(0, line.find(':'));
    names.emplace(name);
    // When the name is all blanks, find_first_not_of gives npos, and min turns it into the name's
    // size, which yields the empty string. For example, " \tbob" gives "bob".
    names.emplace(name.substr(std::min(name.size(), name.find_first_not_of(" \t\r\v\f"))));
    // A carriage return stays part of the name, e.g. "alice\r" from a CRLF line without a colon.
    start = end + 1;
  }
  std::vector<std::string> usable;
  for (const std::string& name : names)
    if (name.find('\0') == std::string::npos) usable.push_back(name);
  return usable;
}

LibcAccounts::~LibcAccounts() {
  // Closing the request pipe first makes the child's read fail and exit; waiting before the close
  // would block forever.
  if (to_child_ != -1) close(to_child_);
  if (from_child_ != -1) close(from_child_);
  if (child_ > 0) {
    while (waitpid(child_, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    // The three files go first, because rmdir needs an empty directory.
    for (const char* name : {"/passwd", "/group", "/nsswitch.conf"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
}

}  // namespace quarnkit::namebroker::testing
