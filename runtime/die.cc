#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace quarnkit {

void die_with_report(const Label& label) {
  // The prefix write may change errno; the report must show the failure's.
  int saved = errno;
  write_str(2, kProgram.report_prefix);
  errno = saved;
  report_error(label);
  _exit(kProgram.fatal_status);
}

void die_on_error(bool failed, const Label& label) {
  if (failed) die_with_report(label);
}

}  // namespace quarnkit
