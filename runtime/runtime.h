// SPDX-License-Identifier: ISC
// The tool runtime shared by the suite programs: message writing, the fatal
// report, number formatting and parsing. Nothing here allocates; every
// message is one write(2) or writev(2).
#pragma once
#ifndef QUARNKIT_USES_RUNTIME
#error "runtime/runtime.h: for code that links quarnkit_runtime"
#endif

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quarnkit {

// Each program defines this once: the prefix of its reports (its own fixed
// name, a colon and a blank), the status die_on_error exits with, and the
// status of a usage error (a bad option, a missing or surplus operand).
struct ProgramIdentity {
  std::string_view report_prefix;
  int fatal_status;
  int usage_status;
};
extern const ProgramIdentity kProgram;

// ---- Message writing ----------------------------------------------------

// One write(2) of the whole text; the result is deliberately ignored.
void write_str(int fd, std::string_view text);
inline void write_str(int fd, const char* text) {
  write_str(fd, std::string_view(text == nullptr ? "" : text));
}

// The pieces in order as one message: one writev(2), going on with the
// pieces left after a short write or EINTR, so that a line from this process
// never mixes with another's writing to the same pipe. Empty pieces are left
// out; a failure is ignored, as with write_str. More than kMaxMessagePieces
// pieces take one writev(2) per that many.
inline constexpr std::size_t kMaxMessagePieces = 64;
void write_pieces(int fd, std::span<const std::string_view> pieces);
inline void write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  write_pieces(fd, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

// Writes all of `bytes`, going on after short writes and EINTR. Returns 0,
// or -1 with errno set (EIO when write(2) takes nothing without an error).
int write_all(int fd, std::string_view bytes);

// ---- Standard descriptors ----------------------------------------------

// Opens "/dev/null" on each of descriptors 0, 1 and 2 that is closed. A
// program calls it before it opens anything else: a file it opened would
// otherwise take a free standard number and receive the messages meant for
// standard output or error. The descriptor is opened as a path only
// (O_PATH), so every read and write on it fails with EBADF as on a closed
// one, in the program and in a command it executes: a closed standard
// output or input stays a failure, never a silent success. Returns 0, or -1
// with errno set when "/dev/null" cannot be opened.
int open_standard_descriptors();
// The same, ending the program with the fatal report (label
// open("/dev/null")) when "/dev/null" cannot be opened.
void open_standard_descriptors_or_die();

// ---- Broken pipes -------------------------------------------------------

// A write to a pipe or socket whose reader is gone fails with EPIPE instead
// of ending the program by SIGPIPE, so the failure is reported and the exit
// status is the program's own. A program started with SIGPIPE ignored keeps
// it ignored; a command it executes gets SIGPIPE as the program got it.
void catch_broken_pipes();

// Every suite program's first step: open_standard_descriptors_or_die, then
// catch_broken_pipes.
void start_program_or_die();

// ---- Error reports ------------------------------------------------------

// The label of a report: an operation name with "()", or the operation with
// its quoted arguments, as up to a few pieces so nothing needs a buffer.
class Label {
 public:
  Label(const char* text) : pieces_{std::string_view(text)}, count_(1) {}  // NOLINT
  Label(std::string_view text) : pieces_{text}, count_(1) {}              // NOLINT
  // op("arg")
  static Label quoted(std::string_view op, std::string_view arg);
  // op("first","second")
  static Label quoted(std::string_view op, std::string_view first, std::string_view second);

  const std::string_view* begin() const { return pieces_; }
  const std::string_view* end() const { return pieces_ + count_; }

 private:
  Label() = default;
  static Label of_pieces(std::initializer_list<std::string_view> pieces);
  std::string_view pieces_[7];
  std::size_t count_ = 0;
};

// Writes "label: <error text>\n" on standard error for the current errno,
// as perror(3) does (an empty label gives the error text alone).
void report_error(const Label& label);

// The text for an error number; numbers without one get "Unknown error N",
// formatted into the caller's scratch buffer (at least 32 bytes).
std::string_view error_text(int errnum, char* scratch);

// The program's prefix, then report_error(label): a failure the program
// goes on after. errno is kept.
void report_failure(const Label& label);

// The program's prefix, the text and a line feed: a message that carries no
// error number. errno is kept.
void report_message(std::string_view text);
// The same with the text given in pieces, for a message that quotes an
// argument.
void report_message(std::initializer_list<std::string_view> pieces);

// A usage error found after the options: the program's prefix, the pieces
// and "; try '--help' for more information" as one line, then the end with
// the program's usage status.
[[noreturn]] void end_with_usage_error(std::initializer_list<std::string_view> pieces);

// Returns at once when `failed` is false. Otherwise writes the program's
// prefix, then report_error(label) with the errno that was current on entry,
// and exits with the program's fatal status.
void die_on_error(bool failed, const Label& label);
[[noreturn]] void die_with_report(const Label& label);

// ---- Number formatting --------------------------------------------------
// Each writes the digits of `value` (no NUL, no prefix, lower-case letters)
// to `buf` and returns their count; a null `buf` only counts. Bases outside
// 2..36 produce nothing and return 0.

std::size_t fmt_u64(char* buf, std::uint64_t value, unsigned base = 10);
std::size_t fmt_i64(char* buf, std::int64_t value, unsigned base = 10);
std::size_t fmt_u32(char* buf, std::uint32_t value, unsigned base = 10);
std::size_t fmt_i32(char* buf, std::int32_t value, unsigned base = 10);
std::size_t fmt_x32(char* buf, std::uint32_t value);

// Enough for any base-10 value with its sign.
inline constexpr std::size_t kDecimalBufferSize = 21;

// ---- Number parsing -----------------------------------------------------
// Every reader has one form: it returns 0 with its result stored through the
// last parameter, or -1 with errno set (EINVAL: not a number of its format;
// ERANGE: a number outside its range) and the result left alone. An outcome
// beyond "a value" (such as an unlimited limit) is a value of its own.

// The white space isspace() knows in the C locale, which the suite never
// leaves.
constexpr bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A number as strtol(3) reads it from the start of `text`: white space, a
// sign, then digits of `base` (0 picks 16 after "0x"/"0X" followed by a hex
// digit, 8 after a leading 0, else 10; 16 also skips such a prefix). Bytes
// need no NUL: the text's end stops the number like any other non-digit.
struct ScannedNumber {
  std::size_t end = 0;          // bytes taken; 0 when no digit was read
  bool negative = false;        // a '-' stood before the digits
  std::uint64_t magnitude = 0;  // the digits' value, held at UINT64_MAX
  bool overflowed = false;      // the digits' value went past UINT64_MAX

  // strtol's result: held at INT64_MIN or INT64_MAX, with *out_of_range
  // set, when the signed value is beyond the range (strtol's ERANGE).
  std::int64_t as_long(bool* out_of_range = nullptr) const;
};
// -1 with EINVAL when no digit was read or the base is outside 0 and 2..36;
// a default ScannedNumber then reads as strtol's 0 with nothing taken. Digits
// beyond 64 bits are no failure here: `overflowed` tells, and each reader
// decides what such a number means to it.
int scan_number(std::string_view text, int base, ScannedNumber* scan);

// The whole text as one number of `base` within [min, max], in the way of
// strtonum(3) but stricter: strtonum reads through strtoll, which skips
// leading white space; this refuses it, as it refuses anything after the
// number.
int scan_bounded(std::string_view text, int base, std::int64_t min, std::int64_t max, std::int64_t* result);
// The same for an unsigned number up to `max`: a sign is refused as well.
int scan_bounded_unsigned(std::string_view text, int base, std::uint64_t max, std::uint64_t* result);

// The scale letters a number may carry: k=1000, m=1000000, K=1024,
// M=1048576. The factor of `letter`, or 0 when it is none of them.
std::uint64_t scale_factor(char letter);

// The whole text as one unsigned number as strtoul reads it in base 0,
// optionally followed (unless digits_only) by one scale letter. A sign before
// a non-zero number, values past INT64_MAX and products that would overflow
// are refused. A null `result` only answers whether the text is accepted.
int parse_unsigned(std::string_view text, std::uint64_t* result, bool digits_only);

// A number the way atoi reads it: leading white space, an optional sign,
// decimal digits up to the first non-digit; no digit at all gives 0, so it
// always returns 0. A value beyond int is held at the nearest end of its
// range instead of wrapping around (atoi leaves that case undefined, and a
// wrapped time limit or descriptor number would silently be a different one).
int atoi_clamped(std::string_view text, int* result);

}  // namespace quarnkit
