// SPDX-License-Identifier: ISC
#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"

namespace quarnkit {

// Pieces fill the slots in order; the two quoted forms pass four and six pieces, within the seven
// the array holds.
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
  // Example: errnum 1234 gives the 14 bytes of "Unknown error " plus four digits, 18 in all; the
  // longest, INT32_MIN, adds a sign and ten digits, 25 bytes, within 32.
  std::size_t length = unknown.size() + fmt_i32(scratch + unknown.size(), errnum, 10);
  return {scratch, length};
}

void report_error(const Label& label) {
  int saved = errno;
  bool labelled = false;
  // Only non-empty pieces are written, and ": " follows only when at least one was, so an empty
  // label yields the error text alone.
  for (std::string_view piece : label) {
    if (!piece.empty()) labelled = true;
    if (!piece.empty()) write_str(2, piece);
  }
  if (labelled) write_str(2, ": ");
  // The scratch must outlive the returned view, which may point into it, so it lives here until
  // the write is done.
  char scratch[32];
  write_str(2, error_text(saved, scratch));
  write_str(2, "\n");
  errno = saved;
}

}  // namespace quarnkit
