// SPDX-License-Identifier: ISC
// The broker's request stream: decoding one request from the bytes received
// so far, and the bytes of each reply. Pure functions over bytes, so the
// program, the tests and the fuzz target share them.
#pragma once
#ifndef QUARNKIT_USES_NAMEBROKER_CORE
#error "programs/namebroker/request.h: for code that links namebroker_core"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnkit::namebroker {

// A lookup whose length field is larger gets no answer, and its name is not
// read: the bytes behind the length are taken as further commands.
inline constexpr std::uint32_t kLongestName = 4095;
// Command byte, length, name: a decoder never needs more bytes than this
// to decide a request.
inline constexpr std::size_t kLongestRequest = 1 + 4 + kLongestName;

enum class RequestKind : unsigned char {
  incomplete,      // more bytes are needed to decide (never at end of input)
  end_of_input,    // input ended at a request boundary
  user_lookup,     // "P"
  group_lookup,    // "G"
  close_database,  // "C"
  ping,            // "."
  quit,            // "Q"
  unknown,         // any other command byte
  unanswered,      // a lookup with an oversized length, or input ending inside its length
};

enum class Database : unsigned char { none, users, groups };

struct Request {
  RequestKind kind = RequestKind::incomplete;
  std::size_t consumed = 0;    // bytes of the stream this request took
  std::string_view name;       // lookups: the name up to its first zero byte
  bool name_cut_short = false; // lookups: input ended inside the name
  Database database = Database::none;  // close requests
};

// Decodes the request at the start of `bytes`. With `at_end` the stream has
// ended after these bytes, so a partial request is decided as the protocol
// says instead of waiting for more. Every decided request consumes at least
// one byte; `name` points into `bytes`.
Request decode_request(std::string_view bytes, bool at_end);

// The bytes written to descriptor 1 in reply to one request.
struct Reply {
  char bytes[5] = {};
  std::size_t size = 0;

  std::string_view view() const { return {bytes, size}; }
};

// A lookup's answer record: status 1 and the id when found, else status 0
// and 0xFFFFFFFF; the id in the host's byte order.
Reply answer_record(std::optional<std::uint32_t> id);

// The reply to a request that is not a lookup ("." to a ping, "?" to an
// unknown command, nothing otherwise).
Reply reply_without_lookup(RequestKind kind);

// True for the requests that look a name up and are answered with a record.
constexpr bool is_lookup(RequestKind kind) {
  return kind == RequestKind::user_lookup || kind == RequestKind::group_lookup;
}

}  // namespace quarnkit::namebroker
