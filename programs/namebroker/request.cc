// SPDX-License-Identifier: ISC
#include "programs/namebroker/request.h"

#include <cstring>

namespace quarnkit::namebroker {
namespace {

// A row of a table keyed by one byte of the stream.
template <typename Value>
struct ByteEntry {
  char byte;
  Value value;
};

constexpr ByteEntry<RequestKind> kCommands[] = {
    {'P', RequestKind::user_lookup},
    {'G', RequestKind::group_lookup},
    {'C', RequestKind::close_database},
    {'.', RequestKind::ping},
    {'Q', RequestKind::quit},
};

constexpr ByteEntry<Database> kCloseTargets[] = {
    {'g', Database::groups},
    {'p', Database::users},
};

struct ReplyEntry {
  RequestKind kind;
  std::string_view text;
};

constexpr ReplyEntry kFixedReplies[] = {
    {RequestKind::ping, "."},
    {RequestKind::unknown, "?"},
};

constexpr std::size_t kLengthSize = 4;

// The value of `byte` in `table`, or `otherwise` when no row has it.
template <typename Value, std::size_t Rows>
Value look_up(const ByteEntry<Value> (&table)[Rows], char byte, Value otherwise) {
  for (const ByteEntry<Value>& entry : table)
    if (entry.byte == byte) return entry.value;
  return otherwise;
}

Request decided(RequestKind kind, std::size_t consumed) {
  Request request;
  request.kind = kind;
  request.consumed = consumed;
  return request;
}

// Reads a lookup laid out as command byte, 4-byte length in host byte order, then name; for
// example, "P", length 3 and "bob" consume 8 bytes and give the name "bob".
Request decode_lookup(std::string_view bytes, bool at_end, RequestKind kind) {
  if (bytes.size() < 1 + kLengthSize) {
    // Input that ends inside the length ends the request without an answer.
    return at_end ? decided(RequestKind::unanswered, bytes.size()) : Request{};
  }
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 1, kLengthSize);
  // Only the 5 header bytes are consumed, so the next decode starts at what would have been the
  // name.
  if (length > kLongestName) return decided(RequestKind::unanswered, 1 + kLengthSize);

  std::string_view name = bytes.substr(1 + kLengthSize, length);
  // At end of input, a short name is taken as far as it goes and flagged as cut short.
  if (name.size() < length && !at_end) return Request{};
  Request request = decided(kind, 1 + kLengthSize + name.size());
  request.name_cut_short = name.size() < length;
  // The name ends at its first zero byte, as a C string would.
  request.name = name.substr(0, name.find('\0'));
  return request;
}

}  // namespace

Request decode_request(std::string_view bytes, bool at_end) {
  // The default Request is kind incomplete with zero consumed, which tells the caller to read more
  // bytes.
  if (bytes.empty()) return at_end ? decided(RequestKind::end_of_input, 0) : Request{};
  RequestKind kind = look_up(kCommands, bytes[0], RequestKind::unknown);
  if (is_lookup(kind)) return decode_lookup(bytes, at_end, kind);
  // Each other command, unknown bytes included, is a single byte.
  if (kind != RequestKind::close_database) return decided(kind, 1);
  // A close whose target byte never arrives consumes only the command, and its database stays
  // none.
  if (bytes.size() < 2) return at_end ? decided(kind, 1) : Request{};
  Request request = decided(kind, 2);
  // Unrecognised target bytes still consume two bytes and yield Database::none.
  request.database = look_up(kCloseTargets, bytes[1], Database::none);
  return request;
}

Reply answer_record(std::optional<std::uint32_t> id) {
  Reply reply;
  reply.bytes[0] = id ? 1 : 0;
  // Each record is 5 bytes, status then value, so it fills the Reply buffer exactly.
  std::uint32_t value = id ? *id : 0xFFFFFFFFu;
  std::memcpy(reply.bytes + 1, &value, sizeof value);
  reply.size = 1 + sizeof value;
  return reply;
}

Reply reply_without_lookup(RequestKind kind) {
  Reply reply;
  // Kinds absent from kFixedReplies leave size 0, so nothing is written.
  for (const ReplyEntry& entry : kFixedReplies) {
    if (entry.kind != kind) continue;
    std::memcpy(reply.bytes, entry.text.data(), entry.text.size());
    reply.size = entry.text.size();
  }
  return reply;
}

}  // namespace quarnkit::namebroker
