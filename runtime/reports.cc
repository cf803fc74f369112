// SPDX-License-Identifier: ISC
// The reports on standard error: report_error, the program's prefixed
// reports and the fatal one.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"

namespace quarnkit {

Label Label::of_pieces(std::initializer_list<std::string_view> pieces) {
  Label label;
  for (std::string_view piece : pieces) label.pieces_[label.count_++] = piece;
  return label;
}

Label Label::quoted(std::string_view op, std::string_view arg) { return of_pieces({op, "(\"", arg, "\")"}); }

Label Label::quoted(std::string_view op, std::string_view first, std::string_view second) {
  return of_pieces({op, "(\"", first, "\",\"", second, "\")"});
}

std::string_view error_text(int errnum, char* scratch) {
  // strerrordesc_np neither allocates nor depends on the locale, which keeps
  // the report free of start-up work; unknown numbers get perror's wording.
  if (const char* text = strerrordesc_np(errnum)) return text;
  constexpr std::string_view unknown = "Unknown error ";
  std::memcpy(scratch, unknown.data(), unknown.size());
  std::size_t length = unknown.size() + fmt_i32(scratch + unknown.size(), errnum, 10);
  return {scratch, length};
}

void report_error(const Label& label) {
  int saved = errno;
  bool labelled = false;
  for (std::string_view piece : label) {
    if (!piece.empty()) labelled = true;
    if (!piece.empty()) write_str(2, piece);
  }
  if (labelled) write_str(2, ": ");
  char scratch[32];
  write_str(2, error_text(saved, scratch));
  write_str(2, "\n");
  errno = saved;
}

void report_failure(const Label& label) {
  // The prefix write may change errno; the report must show the failure's.
  int saved = errno;
  write_str(2, kProgram.report_prefix);
  errno = saved;
  report_error(label);
}

void report_message(std::string_view text) { report_message({text}); }

void report_message(std::initializer_list<std::string_view> pieces) {
  int saved = errno;
  write_str(2, kProgram.report_prefix);
  for (std::string_view piece : pieces) write_str(2, piece);
  write_str(2, "\n");
  errno = saved;
}

void die_with_report(const Label& label) {
  report_failure(label);
  _exit(kProgram.fatal_status);
}

void die_on_error(bool failed, const Label& label) {
  if (failed) die_with_report(label);
}

}  // namespace quarnkit
