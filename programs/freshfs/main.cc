// SPDX-License-Identifier: ISC
// freshfs: a link of an exec chain. It replaces the proc and sysfs mounts
// below the working directory with fresh mounts of the same kind, then
// executes the command after "--".
//
// Every path handed to the kernel is relative: the mount-point argument
// without its first character. Started in "/", the program refreshes the
// system's own /proc and /sys; started in a guest's root, the guest's.
#include <sys/mount.h>
#include <unistd.h>

#include "context/qc.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"freshfs: ", 255};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;
using quarnkit::write_str;

constexpr std::string_view kDescription = "remounts specified mount points and executes a program";
constexpr int kUsageErrorStatus = 1;

enum OptionCode : int { kHelp = 256, kVersion, kMtab };

constexpr LongOption kLongOptions[] = {
    {"help", ArgumentRule::none, kHelp},
    {"version", ArgumentRule::none, kVersion},
    // Accepted and ignored: no file is read or written.
    {"mtab", ArgumentRule::required, kMtab},
};

// The mount points this program knows how to mount again, matched byte for
// byte against the argument as given.
struct MountPoint {
  std::string_view argument;
  const char* source;
  const char* type;
};

constexpr MountPoint kMountPoints[] = {
    {"/proc", "proc", "proc"},
    {"/sys", "sysfs", "sysfs"},
};

const MountPoint* known_mount_point(std::string_view argument) {
  for (const MountPoint& point : kMountPoints) {
    if (point.argument == argument) return &point;
  }
  return nullptr;
}

void write_usage(int fd, std::string_view argv0) {
  write_str(fd, "Usage:\n    ");
  write_str(fd, argv0);
  write_str(fd, " [--mtab <file>] <mount points>* -- <command> <args>*\n");
  write_str(fd, "\n");
  quarnkit::write_bug_report_line(fd);
}

[[noreturn]] void usage_error(std::string_view argv0) {
  write_usage(2, argv0);
  _exit(kUsageErrorStatus);
}

// One mount-point argument. The feature test is asked afresh for each one,
// before anything is detached: where the kernel lacks the feature (or the
// context extension altogether) the mounts are left as they are.
void refresh(const char* argument) {
  if (!quarnkit::qc_has_feature(quarnkit::QC_FEAT_REMOUNT)) return;
  // The argument without its first character; an empty argument has none
  // to drop and names no directory.
  const char* directory = argument[0] == '\0' ? argument : argument + 1;
  // Whatever keeps the detach from working (nothing mounted there, no such
  // directory) means there is nothing to refresh.
  if (umount2(directory, MNT_DETACH) != 0) return;
  const MountPoint* point = known_mount_point(argument);
  if (point == nullptr) {
    // The detach is not undone: there is no telling what was mounted there.
    quarnkit::report_message({"unknown mount point: ", argument});
    return;
  }
  quarnkit::die_on_error(mount(point->source, directory, point->type, 0, nullptr) != 0, "mount()");
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::open_standard_descriptors_or_die();
  std::string_view argv0 = quarnkit::invocation_name(argc, argv, "freshfs");
  quarnkit::OptionScan scan(argc, argv);
  // A "--" that ends the options is the separator itself: with no mount
  // points at all, the command follows it directly.
  bool separator_seen = false;
  for (;;) {
    int before = scan.index;
    int code = quarnkit::next_option(scan, "+", kLongOptions);
    if (code == quarnkit::kOptionsDone) {
      separator_seen = scan.index > before;
      break;
    }
    switch (code) {
      case kHelp:
        write_usage(1, argv0);
        return 0;
      case kVersion:
        quarnkit::write_version_banner("freshfs", kDescription);
        return 0;
      case kMtab:
        break;
      default:
        usage_error(argv0);
    }
  }

  int at = scan.index;
  if (!separator_seen) {
    // Mount points up to "--", each handled before the next is looked at;
    // options among them are mount points too.
    for (;; ++at) {
      if (at >= argc) usage_error(argv0);
      if (std::string_view(argv[at]) == "--") break;
      refresh(argv[at]);
    }
    ++at;
  }
  if (at >= argc) usage_error(argv0);

  execvp(argv[at], argv + at);
  quarnkit::die_with_report(quarnkit::Label::quoted("execvp", argv[at]));
}
