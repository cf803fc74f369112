// SPDX-License-Identifier: ISC
// anchorsock: keeps a context alive. Started inside the context, the keeper
// prints the context id, then leaves one child behind that waits on a
// Unix-domain socket until a client (the same program with --quit) connects
// and sends anything, or until the time-out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "context/qc.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"anchorsock: ", 1, 255};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::die_on_error;
using quarnkit::LongOption;

constexpr quarnkit::ProgramTexts kTexts{
    "anchorsock", "keeps a context alive", {"Usage:\n    ", " --socket <filename> [--timeout <seconds>]\n\n"}};
constexpr int kListenBacklog = 5;
constexpr std::size_t kMessageSize = 128;

enum OptionCode : int { kSocket = 256, kTimeout, kQuit };

constexpr LongOption kLongOptions[] = {
    {"socket", ArgumentRule::required, kSocket},
    {"timeout", ArgumentRule::required, kTimeout},
    {"quit", ArgumentRule::required, kQuit},
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
};

struct Settings {
  const char* socket_path = nullptr;
  bool has_timeout = false;
  int timeout_seconds = 0;
  const char* quit_message = nullptr;  // set: run as the client
};

// The path cut to 107 bytes and always terminated; bind and connect get the
// whole structure's size, so keeper and client meet on the same name.
sockaddr_un socket_address(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = strnlen(path, sizeof address.sun_path - 1);
  std::memcpy(address.sun_path, path, length);
  return address;
}

// Waits for a connection on `fd`: true when one is pending, false when the
// time-out passed first. A negative time-out is refused (EINVAL), and a
// signal ends the wait, both fatally.
bool wait_for_client(int fd, const Settings& settings) {
  pollfd listener{fd, POLLIN, 0};
  timespec limit{settings.timeout_seconds, 0};
  int ready = ppoll(&listener, 1, settings.has_timeout ? &limit : nullptr, nullptr);
  die_on_error(ready == -1, "select()");
  return ready > 0;
}

// A failure between bind and fork: no child will ever wait on the socket
// file, and left behind it would make the next keeper's bind fail, so it
// goes with the report.
void die_removing_socket(bool failed, const quarnkit::Label& label, const sockaddr_un& address) {
  if (!failed) return;
  quarnkit::report_failure(label);
  unlink(address.sun_path);
  _exit(quarnkit::kProgram.fatal_status);
}

[[noreturn]] void run_keeper(const Settings& settings) {
  sockaddr_un address = socket_address(settings.socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  die_on_error(fd == -1, "socket()");
  die_on_error(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1, "bind()");
  die_removing_socket(listen(fd, kListenBacklog) == -1, "listen()", address);
  std::int32_t xid = quarnkit::qc_get_task_xid(0);
  die_removing_socket(xid == -1, "qc_get_task_xid()", address);

  char digits[quarnkit::kDecimalBufferSize];
  std::size_t count = quarnkit::fmt_i64(digits, static_cast<std::uint32_t>(xid));
  // A reader that is gone makes this an EPIPE failure, not a SIGPIPE death.
  die_removing_socket(quarnkit::write_all(1, std::string_view(digits, count)) == -1, "write()", address);
  // The reader of the id sees the end of the output only once nobody holds
  // it open; the child must not.
  die_removing_socket(close(1) == -1, "close()", address);

  pid_t child = fork();
  die_removing_socket(child == -1, "fork()", address);
  if (child != 0) _exit(0);

  if (!wait_for_client(fd, settings)) _exit(1);
  int connection = accept(fd, nullptr, nullptr);
  die_on_error(connection == -1, "accept()");
  char message[kMessageSize];
  ssize_t received = recv(connection, message, sizeof message, 0);
  die_on_error(received == -1, "recv()");
  _exit(received > 0 ? 0 : 1);
}

[[noreturn]] void run_client(const Settings& settings) {
  sockaddr_un address = socket_address(settings.socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  die_on_error(fd == -1, "socket()");
  die_on_error(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1, "connect()");
  const char* data = settings.quit_message;
  std::size_t size = std::strlen(data);
  while (size > 0) {
    // A vanished keeper must give an error, not a SIGPIPE.
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent == -1 && errno == EINTR) continue;
    die_on_error(sent == -1, "send()");
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  die_on_error(close(fd) == -1, "close()");
  _exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "+", kLongOptions);
  Settings settings;
  for (int code : scan) {
    switch (code) {
      case kSocket:
        settings.socket_path = scan.argument;
        break;
      case kTimeout:
        settings.has_timeout = true;
        quarnkit::atoi_clamped(scan.argument, &settings.timeout_seconds);
        break;
      case kQuit:
        settings.quit_message = scan.argument;
        break;
      default:
        scan.end_with_try_help();
    }
  }
  // Operands after the options are ignored.
  if (settings.socket_path == nullptr) {
    // The keeper's old name, not this program's prefix: scripts match this exact line.
    quarnkit::write_str(2, "berthkeep: No socketname specified\n");
    return quarnkit::kProgram.usage_status;
  }
  if (settings.quit_message != nullptr) run_client(settings);
  run_keeper(settings);
}
