// SPDX-License-Identifier: ISC
// Any byte stream through the broker's request decoder, as the program reads
// it: requests decoded one after another until the end of input, and the
// same stream arriving cut at an arbitrary point. Every request must make
// progress (no hang), stay inside the stream, and get a well-formed reply;
// a request decided before the cut must not change once more bytes come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "programs/namebroker/request.h"

namespace {

namespace nb = quarnkit::namebroker;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const nb::Request& a, const nb::Request& b) {
  return a.kind == b.kind && a.consumed == b.consumed && a.name == b.name &&
         a.name_cut_short == b.name_cut_short && a.database == b.database;
}

void check_reply(const nb::Request& request) {
  if (nb::is_lookup(request.kind)) {
    nb::Reply found = nb::answer_record(1000u);
    nb::Reply missing = nb::answer_record(std::nullopt);
    check(found.size == 5 && found.bytes[0] == 1);
    check(missing.view() == std::string_view("\x00\xff\xff\xff\xff", 5));
    return;
  }
  nb::Reply reply = nb::reply_without_lookup(request.kind);
  switch (request.kind) {
    case nb::RequestKind::ping:
      check(reply.view() == ".");
      break;
    case nb::RequestKind::unknown:
      check(reply.view() == "?");
      break;
    default:
      check(reply.size == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::size_t offset = 0;
  for (;;) {
    std::string_view rest = stream.substr(offset);
    nb::Request request = nb::decode_request(rest, true);
    check(request.kind != nb::RequestKind::incomplete);
    if (request.kind == nb::RequestKind::end_of_input) {
      check(rest.empty() && request.consumed == 0);
      break;
    }
    check(request.consumed > 0 && request.consumed <= rest.size());
    check(request.consumed <= nb::kLongestRequest);
    if (nb::is_lookup(request.kind)) {
      check(request.name.size() <= nb::kLongestName);
      check(request.name.find('\0') == std::string_view::npos);
      check(request.name.data() >= rest.data() &&
            request.name.data() + request.name.size() <= rest.data() + request.consumed);
    }
    check_reply(request);

    // The same request seen while the stream was cut short.
    if (cut > offset) {
      nb::Request early = nb::decode_request(stream.substr(offset, cut - offset), false);
      check(early.kind == nb::RequestKind::incomplete || same(early, request));
    }
    offset += request.consumed;
    if (request.kind == nb::RequestKind::quit) break;
  }
  return 0;
}
