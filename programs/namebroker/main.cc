// SPDX-License-Identifier: ISC
// namebroker: answers user-name and group-name queries for programs in a
// guest. It confines itself first (the guest's root, the guest's context,
// an unprivileged user), optionally detaches from its starter, and then
// serves requests on descriptor 0, answering on 1 and marking each moment it
// is ready for the next request with a "." on 3. Names are looked up in the
// guest's /etc/passwd and /etc/group, read directly: the C library's lookups
// would load the guest's name-service configuration and libraries, and could
// answer from other sources than these two files.
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "context/qc.h"
#include "programs/namebroker/account_file.h"
#include "programs/namebroker/id_argument.h"
#include "programs/namebroker/request.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"namebroker: ", 1, 1};

namespace {

using quarnkit::die_on_error;
using quarnkit::LongOption;
using quarnkit::write_str;
namespace nb = quarnkit::namebroker;

constexpr quarnkit::ProgramTexts kTexts{
    "namebroker",
    // "resovler" as the version banner has always spelled it: scripts match the exact text.
    "NSS resovler for pkgshim",
    {"Usage:  ", " [-c <ctx>] [-u <uid>] [-g <gid>] [-r <chroot>] [-s] [-n]\n"}};

constexpr int kRequestFd = 0;
constexpr int kAnswerFd = 1;
constexpr int kReadyFd = 3;

constexpr std::string_view kShortOptions = "F:C:c:u:g:r:ns";
constexpr LongOption kLongOptions[] = {quarnkit::kHelpOption, quarnkit::kVersionOption};

struct Settings {
  std::int32_t xid = -1;  // all bits set unless -c names a context
  std::int32_t uid = 99;
  std::int32_t gid = 99;
  const char* root = nullptr;
  bool detach = true;
  bool clear_flag = false;
};

// -s clears context flag bit 32 instead of entering the context.
constexpr std::uint64_t kClearedContextFlag = std::uint64_t{1} << 32;

// A usage error in the program's old words, which carry no prefix.
[[noreturn]] void end_with_message(std::string_view text) {
  write_str(2, text);
  _exit(quarnkit::kProgram.usage_status);
}

// The number of -c, -u or -g, or the end of the program, before anything has
// been changed.
std::int32_t id_argument(char option, const char* text) {
  std::int32_t value = 0;
  if (nb::parse_id_argument(text, &value) == 0) return value;
  const char option_text[] = {'-', option, '\0'};
  quarnkit::end_with_usage_error({"invalid number '", text, "' for ", option_text});
}

Settings read_options(quarnkit::ProgramOptions& scan) {
  Settings settings;
  for (int code : scan) {
    switch (code) {
      case 'c':
      case 'u':
      case 'g': {
        std::int32_t value = id_argument(static_cast<char>(code), scan.argument);
        (code == 'c' ? settings.xid : code == 'u' ? settings.uid : settings.gid) = value;
        break;
      }
      case 'F':
      case 'C':
        break;  // accepted for the starter's sake; the number changes nothing
      case 'r':
        settings.root = scan.argument;
        break;
      case 'n':
        settings.detach = false;
        break;
      case 's':
        settings.clear_flag = true;
        break;
      default:
        scan.end_with_try_help();
    }
  }
  if (scan.index < scan.argc) end_with_message("No further options allowed; aborting ...\n");
  if (settings.root == nullptr) end_with_message("No chroot specified; aborting...\n");
  return settings;
}

void enter_context(const Settings& settings) {
  auto xid = static_cast<std::uint32_t>(settings.xid);
  if (settings.clear_flag) {
    quarnkit::QcFlagsRecord flags{0, kClearedContextFlag};
    die_on_error(quarnkit::qc_set_cflags(xid, &flags) == -1, "qc_set_cflags()");
    return;
  }
  if (!quarnkit::qc_has_feature(quarnkit::QC_FEAT_MIGRATE)) {
    quarnkit::report_message("can not change context: migrate kernel feature missing and 'compat' API disabled");
    _exit(quarnkit::kProgram.fatal_status);
  }
  die_on_error(quarnkit::qc_ctx_migrate(xid, 0) == -1, "qc_ctx_migrate()");
}

bool holds_setuid_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == -1) return true;  // unknown: assume the worst
  return (data[CAP_TO_INDEX(CAP_SETUID)].permitted & CAP_TO_MASK(CAP_SETUID)) != 0;
}

// After setuid() to another user, the old user must be out of reach: a
// process that can still switch back (its saved id or a kept capability
// allows it) has not given anything up and must not serve.
bool old_user_out_of_reach(uid_t old_uid) {
  if (holds_setuid_capability()) return false;
  if (setuid(old_uid) == 0) return false;
  return errno == EPERM;
}

void drop_privileges(const Settings& settings) {
  uid_t old_uid = geteuid();
  auto uid = static_cast<uid_t>(settings.uid);
  die_on_error(setgroups(0, nullptr) == -1, "setgroups()");
  die_on_error(setgid(static_cast<gid_t>(settings.gid)) == -1, "setgid()");
  die_on_error(setuid(uid) == -1, "setuid()");
  if (uid != old_uid && !old_user_out_of_reach(old_uid)) {
    errno = EPERM;
    quarnkit::die_with_report("setuid()");
  }
}

// The starter sees the broker's start end when the started process exits;
// the child goes on only once the parent is gone, so the first ready mark
// always comes from the process that serves.
void detach() {
  int ends[2];
  die_on_error(pipe(ends) == -1, "pipe()");
  pid_t child = fork();
  die_on_error(child == -1, "fork()");
  if (child != 0) _exit(0);
  die_on_error(close(ends[1]) == -1, "close()");
  char byte;
  while (read(ends[0], &byte, 1) == -1 && errno == EINTR) {
  }
  die_on_error(close(ends[0]) == -1, "close()");
}

void write_ready_mark() { die_on_error(quarnkit::write_all(kReadyFd, ".") == -1, "write()"); }

void send_reply(const nb::Reply& reply) {
  die_on_error(quarnkit::write_all(kAnswerFd, reply.view()) == -1, "write()");
}

// Requests as they arrive on descriptor 0. Whatever one read brings is kept
// for the following requests, so a request costs one read, not three.
class RequestReader {
 public:
  nb::Request next() {
    for (;;) {
      std::string_view pending(buffer_ + start_, end_ - start_);
      nb::Request request = nb::decode_request(pending, at_end_);
      if (request.kind != nb::RequestKind::incomplete) {
        start_ += request.consumed;
        return request;
      }
      fill();
    }
  }

 private:
  void fill() {
    if (start_ > 0) {
      std::memmove(buffer_, buffer_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t got = read(kRequestFd, buffer_ + end_, sizeof buffer_ - end_);
      if (got == -1 && errno == EINTR) continue;
      die_on_error(got == -1, "read()");
      if (got == 0) at_end_ = true;
      end_ += static_cast<std::size_t>(got);
      return;
    }
  }

  // A whole request always fits, so an incomplete one can always grow.
  char buffer_[2 * nb::kLongestRequest];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

[[noreturn]] void serve() {
  nb::AccountFile users("/etc/passwd", nb::AccountFormat::passwd);
  nb::AccountFile groups("/etc/group", nb::AccountFormat::group);
  RequestReader requests;
  for (;;) {
    write_ready_mark();
    nb::Request request = requests.next();
    switch (request.kind) {
      case nb::RequestKind::end_of_input:
      case nb::RequestKind::quit:
        _exit(0);
      case nb::RequestKind::user_lookup:
      case nb::RequestKind::group_lookup: {
        nb::AccountFile& file = request.kind == nb::RequestKind::user_lookup ? users : groups;
        // A name cut short by the end of input is no name at all.
        send_reply(nb::answer_record(request.name_cut_short ? std::nullopt : file.find(request.name)));
        break;
      }
      case nb::RequestKind::close_database:
        if (request.database == nb::Database::users) users.forget();
        if (request.database == nb::Database::groups) groups.forget();
        break;
      default:
        send_reply(nb::reply_without_lookup(request.kind));
        break;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  quarnkit::ProgramOptions scan(argc, argv, kTexts, kShortOptions, kLongOptions);
  Settings settings = read_options(scan);
  die_on_error(chroot(settings.root) == -1, "chroot()");
  die_on_error(chdir("/") == -1, "chdir()");
  enter_context(settings);
  drop_privileges(settings);
  if (settings.detach) detach();
  serve();
}
