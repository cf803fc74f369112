// SPDX-License-Identifier: ISC
// stampguest: a link of a guest's start-up chain. Running inside the guest's
// freshly entered context, it records that context in the registry (the run
// file named by QUARN_DIR/run, and the reverse link from the context number
// back to QUARN_DIR), then replaces itself with the rest of its command line.
//
// It runs at every guest start, so it stays small: no option parser, no
// stdio, nothing allocated; every path is built in a fixed buffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "context/qc.h"
#include "context/registry.h"
#include "quarnkit/build_settings.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"stampguest: ", 255, 255};

namespace {

using quarnkit::die_on_error;
using quarnkit::kConfDir;
using quarnkit::kReverseLinkDir;
using quarnkit::kRunLinkEntry;
using quarnkit::Label;

constexpr std::string_view kUsage = "Usage:  stampguest <QUARN_DIR> <cmd> <args>*\n";
constexpr std::uint32_t kLargestRecordedContext = 99999;

// Linux takes no single argument longer than this (MAX_ARG_STRLEN), so
// QUARN_DIR + "/run" always fits here whole. The buffer lives in .bss: only
// the pages a path actually touches are ever mapped.
constexpr std::size_t kLongestArgument = 32 * 4096;
char run_link_path[kLongestArgument + 1 + kRunLinkEntry.size() + 1];

// A symbolic link's target holds at most PATH_MAX - 1 bytes. The buffer has
// room for one byte more than that, so a reply that fills it can only be a
// truncated one and is refused instead of naming a different file.
constexpr std::size_t kLinkBufferSize = 4096 + 1;

// Copies `piece` to `at`; returns where the copy ends.
char* put(char* at, std::string_view piece) { return std::copy(piece.begin(), piece.end(), at); }

[[noreturn]] void end_with_usage() {
  quarnkit::write_str(2, kUsage);
  _exit(quarnkit::kProgram.usage_status);
}

[[noreturn]] void refuse_context(std::string_view why) {
  quarnkit::report_message(why);
  _exit(quarnkit::kProgram.fatal_status);
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  if (argc < 3) end_with_usage();
  const char* quarn_dir = argv[1];

  std::size_t dir_length = std::strlen(quarn_dir);
  if (dir_length > kLongestArgument) {
    errno = ENAMETOOLONG;
    quarnkit::die_with_report(Label::quoted("readlink", quarn_dir));
  }
  *put(put(put(run_link_path, {quarn_dir, dir_length}), "/"), kRunLinkEntry) = '\0';

  std::int32_t own = quarnkit::qc_get_task_xid(0);
  die_on_error(own == -1, "qc_get_task_xid()");
  // Context ids are unsigned: whatever the kernel answers above the recorded
  // range, wrapped or not, is refused.
  auto xid = static_cast<std::uint32_t>(own);
  if (xid == 0) refuse_context("Can not operate in context 0");
  if (xid > kLargestRecordedContext) refuse_context("unexpected context");

  char run_file[kLinkBufferSize];
  ssize_t target_length = readlink(run_link_path, run_file, sizeof run_file);
  if (target_length == static_cast<ssize_t>(sizeof run_file)) {
    target_length = -1;
    errno = ENAMETOOLONG;
  }
  die_on_error(target_length == -1, Label::quoted("readlink", run_link_path));
  run_file[target_length] = '\0';

  char digits[quarnkit::kDecimalBufferSize];
  std::string_view number(digits, quarnkit::fmt_u32(digits, xid));

  // Created new on every start: a run file left over from an earlier start
  // is an error, not something to overwrite. The target is used as it stands,
  // so a relative one is resolved against the working directory.
  int fd = open(run_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  die_on_error(fd == -1, Label::quoted("open", run_file));
  // Both writes must go out whole; a short run file would read as a different
  // number (or as none) to every later lookup.
  die_on_error(quarnkit::write_all(fd, number) == -1, "write()");
  die_on_error(quarnkit::write_all(fd, "\n") == -1, "write()");
  die_on_error(close(fd) == -1, "close()");

  char reverse_link[kConfDir.size() + kReverseLinkDir.size() + quarnkit::kDecimalBufferSize + 1];
  *put(put(put(reverse_link, kConfDir), kReverseLinkDir), number) = '\0';

  // Replaced on every start: whatever an earlier guest in this context left
  // behind no longer holds.
  unlink(reverse_link);
  die_on_error(symlink(quarn_dir, reverse_link) == -1, Label::quoted("symlink", quarn_dir, reverse_link));

  execv(argv[2], argv + 2);
  quarnkit::die_with_report("execv()");
}
