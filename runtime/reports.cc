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

namespace {

// One line on standard error: prefix, label, ": " when the label is not
// empty, the text for `errnum` and a line feed, as one write so that a report
// arrives whole on a pipe other processes write to as well.
void write_report(std::string_view prefix, const Label& label, int errnum) {
  std::string_view pieces[12];  // the prefix, a label's seven at most, three more
  std::size_t count = 0;
  pieces[count++] = prefix;
  bool labelled = false;
  for (std::string_view piece : label) {
    if (!piece.empty()) labelled = true;
    pieces[count++] = piece;
  }
  if (labelled) pieces[count++] = ": ";
  char scratch[32];
  pieces[count++] = error_text(errnum, scratch);
  pieces[count++] = "\n";
  write_pieces(2, std::span<const std::string_view>(pieces, count));
}

// The program's prefix, the pieces and `ending` as one message on standard
// error; errno is kept.
void write_message(std::initializer_list<std::string_view> pieces, std::string_view ending) {
  int saved = errno;
  std::string_view message[kMaxMessagePieces];
  std::size_t count = 0;
  message[count++] = kProgram.report_prefix;
  for (std::string_view piece : pieces) {
    // A message of more pieces than one writev(2) takes goes out in parts.
    if (count == kMaxMessagePieces - 1) {
      write_pieces(2, std::span<const std::string_view>(message, count));
      count = 0;
    }
    message[count++] = piece;
  }
  message[count++] = ending;
  write_pieces(2, std::span<const std::string_view>(message, count));
  errno = saved;
}

}  // namespace

void report_error(const Label& label) {
  int saved = errno;
  write_report({}, label, saved);
  errno = saved;
}

void report_failure(const Label& label) {
  // The write may change errno; the report shows the failure's, and the
  // caller goes on with it.
  int saved = errno;
  write_report(kProgram.report_prefix, label, saved);
  errno = saved;
}

void report_message(std::string_view text) { report_message({text}); }

void report_message(std::initializer_list<std::string_view> pieces) { write_message(pieces, "\n"); }

void end_with_usage_error(std::initializer_list<std::string_view> pieces) {
  write_message(pieces, "; try '--help' for more information\n");
  _exit(kProgram.usage_status);
}

void die_with_report(const Label& label) {
  report_failure(label);
  _exit(kProgram.fatal_status);
}

void die_on_error(bool failed, const Label& label) {
  if (failed) die_with_report(label);
}

}  // namespace quarnkit
