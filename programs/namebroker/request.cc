#include "programs/namebroker/request.h"

#include <cstring>

namespace quarnkit::namebroker {
namespace {

struct CommandEntry {
  char byte;
  RequestKind kind;
};

constexpr CommandEntry kCommands[] = {
    {'P', RequestKind::user_lookup},
    {'G', RequestKind::group_lookup},
    {'C', RequestKind::close_database},
    {'.', RequestKind::ping},
    {'Q', RequestKind::quit},
};

struct CloseEntry {
  char byte;
  Database database;
};

constexpr CloseEntry kCloseTargets[] = {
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

RequestKind kind_of(char byte) {
  for (const CommandEntry& entry : kCommands)
    if (entry.byte == byte) return entry.kind;
  return RequestKind::unknown;
}

Database database_of(char byte) {
  for (const CloseEntry& entry : kCloseTargets)
    if (entry.byte == byte) return entry.database;
  return Database::none;
}

Request decided(RequestKind kind, std::size_t consumed) {
  Request request;
  request.kind = kind;
  request.consumed = consumed;
  return request;
}

Request decode_lookup(std::string_view bytes, bool at_end, RequestKind kind) {
  if (bytes.size() < 1 + kLengthSize) {
    // Input that ends inside the length ends the request without an answer.
    return at_end ? decided(RequestKind::unanswered, bytes.size()) : Request{};
  }
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 1, kLengthSize);
  if (length > kLongestName) return decided(RequestKind::unanswered, 1 + kLengthSize);

  std::string_view name = bytes.substr(1 + kLengthSize, length);
  if (name.size() < length && !at_end) return Request{};
  Request request = decided(kind, 1 + kLengthSize + name.size());
  request.name_cut_short = name.size() < length;
  // The name ends at its first zero byte, as a C string would.
  request.name = name.substr(0, name.find('\0'));
  return request;
}

}  // namespace

Request decode_request(std::string_view bytes, bool at_end) {
  if (bytes.empty()) return at_end ? decided(RequestKind::end_of_input, 0) : Request{};
  RequestKind kind = kind_of(bytes[0]);
  if (is_lookup(kind)) return decode_lookup(bytes, at_end, kind);
  if (kind != RequestKind::close_database) return decided(kind, 1);
  if (bytes.size() < 2) return at_end ? decided(kind, 1) : Request{};
  Request request = decided(kind, 2);
  request.database = database_of(bytes[1]);
  return request;
}

Reply answer_record(std::optional<std::uint32_t> id) {
  Reply reply;
  reply.bytes[0] = id ? 1 : 0;
  std::uint32_t value = id ? *id : 0xFFFFFFFFu;
  std::memcpy(reply.bytes + 1, &value, sizeof value);
  reply.size = 1 + sizeof value;
  return reply;
}

Reply reply_without_lookup(RequestKind kind) {
  Reply reply;
  for (const ReplyEntry& entry : kFixedReplies) {
    if (entry.kind != kind) continue;
    std::memcpy(reply.bytes, entry.text.data(), entry.text.size());
    reply.size = entry.text.size();
  }
  return reply;
}

}  // namespace quarnkit::namebroker
