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
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"freshfs: ", 255, 1};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

// The help text is the usage text too: a usage error writes it on standard
// error.
constexpr quarnkit::ProgramTexts kTexts{
    "freshfs", "remounts specified mount points and executes a program",
    {"Usage:\n    ", " [--mtab <file>] <mount points>* -- <command> <args>*\n\n"}};

enum OptionCode : int { kMtab = 256 };

constexpr LongOption kLongOptions[] = {
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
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

[[noreturn]] void usage_error(std::string_view argv0) {
  quarnkit::write_help(2, kTexts, argv0);
  _exit(quarnkit::kProgram.usage_status);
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
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "+", kLongOptions);
  // A "--" that ends the options is the separator itself: with no mount
  // points at all, the command follows it directly.
  bool separator_seen = false;
  for (;;) {
    int before = scan.index;
    int code = scan.next();
    if (code == quarnkit::kOptionsDone) {
      separator_seen = scan.index > before;
      break;
    }
    if (code != kMtab) usage_error(scan.argv0());
  }

  int at = scan.index;
  if (!separator_seen) {
    // Mount points up to "--", each handled before the next is looked at;
    // options among them are mount points too.
    for (;; ++at) {
      if (at >= argc) usage_error(scan.argv0());
      if (std::string_view(argv[at]) == "--") break;
      refresh(argv[at]);
    }
    ++at;
  }
  if (at >= argc) usage_error(scan.argv0());

  execvp(argv[at], argv + at);
  quarnkit::die_with_report(quarnkit::Label::quoted("execvp", argv[at]));
}
