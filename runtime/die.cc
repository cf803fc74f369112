// SPDX-License-Identifier: ISC
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit {

void report_failure(const Label& label) {
  // The prefix write may change errno; the report must show the failure's.
  int saved = errno;
  write_str(2, kProgram.report_prefix);
  errno = saved;
  report_error(label);
}

void report_message(std::string_view text) { report_message({text}); }

// The prefix, each piece and the line feed each go out as a separate write_str; errno is put back
// last, so a caller can still test the failure that came before the message.
void report_message(std::initializer_list<std::string_view> pieces) {
  int saved = errno;
  write_str(2, kProgram.report_prefix);
  for (std::string_view piece : pieces) write_str(2, piece);
  write_str(2, "\n");
  errno = saved;
}

void die_with_report(const Label& label) {
  report_failure(label);
  // _exit ends the process at once, without atexit handlers or any flushing of stdio buffers.
  _exit(kProgram.fatal_status);
}

void die_on_error(bool failed, const Label& label) {
  if (failed) die_with_report(label);
}

void open_standard_descriptors_or_die() {
  die_on_error(open_standard_descriptors() == -1, Label::quoted("open", "/dev/null"));
}

}  // namespace quarnkit
