// SPDX-License-Identifier: ISC
#include "ctxsim/log.h"

#include "ctxsim/scenario.h"
#include "runtime/runtime.h"

namespace ctxsim {

void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

namespace {

void append_decimal(std::string& out, std::int64_t value) {
  char digits[quarnkit::kDecimalBufferSize];
  out.append(digits, quarnkit::fmt_i64(digits, value));
}

void append_decimal_u(std::string& out, std::uint64_t value) {
  char digits[quarnkit::kDecimalBufferSize];
  out.append(digits, quarnkit::fmt_u64(digits, value));
}

// Starts with a comma, so every field must follow a head that has already opened the object.
void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

void append_json_field(std::string& out, std::string_view key, std::int64_t value) {
  append_key(out, key);
  append_decimal(out, value);
}

void append_json_field_u(std::string& out, std::string_view key, std::uint64_t value) {
  append_key(out, key);
  append_decimal_u(out, value);
}

void append_json_pair(std::string& out, std::string_view key, std::int64_t first, std::int64_t second) {
  append_key(out, key);
  out += '[';
  append_decimal(out, first);
  out += ',';
  append_decimal(out, second);
  out += ']';
}

// fmt_x32 writes no leading zeros, so the digits are padded to eight: command 0x1f gives length 2,
// six zeros, and "0x0000001f".
void append_log_head(std::string& line, long pid, std::uint32_t command, std::uint32_t id) {
  char word[8];
  std::size_t length = quarnkit::fmt_x32(word, command);
  line += "{\"pid\":";
  append_decimal(line, pid);
  line += ",\"op\":";
  append_json_string(line, op_name(command));
  line += ",\"cmd\":\"0x";
  line.append(8 - length, '0');
  line.append(word, length);
  line += '"';
  append_json_field_u(line, "id", id);
}

std::string log_line_head(long pid, std::uint32_t command, std::uint32_t id) {
  std::string line;
  append_log_head(line, pid, command, id);
  return line;
}

// Closes the object and the line, so it comes last; on error the given result is ignored and -1 is
// written with the errno name.
void append_log_result(std::string& line, std::int64_t result, int error) {
  if (error != 0) {
    line += ",\"result\":-1,\"errno\":";
    append_json_string(line, errno_name(error));
  } else {
    append_json_field(line, "result", result);
  }
  line += "}\n";
}

}  // namespace ctxsim
