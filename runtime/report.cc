#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"

namespace quarnkit {

Label Label::quoted(std::string_view op, std::string_view arg) {
  Label label;
  label.pieces_[0] = op;
  label.pieces_[1] = "(\"";
  label.pieces_[2] = arg;
  label.pieces_[3] = "\")";
  label.count_ = 4;
  return label;
}

Label Label::quoted(std::string_view op, std::string_view first, std::string_view second) {
  Label label;
  label.pieces_[0] = op;
  label.pieces_[1] = "(\"";
  label.pieces_[2] = first;
  label.pieces_[3] = "\",\"";
  label.pieces_[4] = second;
  label.pieces_[5] = "\")";
  label.count_ = 6;
  return label;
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

}  // namespace quarnkit
