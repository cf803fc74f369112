// SPDX-License-Identifier: ISC
// The log ctxsim keeps of the calls it answers: one JSON object a line,
// {"pid":P,"op":"NAME","cmd":"0xXXXXXXXX","id":ID, the record's fields,
// "result":R[,"errno":"NAME"]}.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM_CORE
#error "ctxsim/log.h: for code that links ctxsim_core"
#endif

#include <cstdint>
#include <string>
#include <string_view>

namespace ctxsim {

// Appends `bytes` as a JSON string (quotes included): quote, backslash and
// control bytes escaped, everything else copied as it is.
void append_json_string(std::string& out, std::string_view bytes);
void append_json_field(std::string& out, std::string_view key, std::int64_t value);
void append_json_field_u(std::string& out, std::string_view key, std::uint64_t value);

// "key":[first,second]
void append_json_pair(std::string& out, std::string_view key, std::int64_t first, std::int64_t second);

// The start of a log line: {"pid":P,"op":"NAME","cmd":"0xXXXXXXXX","id":ID
void append_log_head(std::string& line, long pid, std::uint32_t command, std::uint32_t id);
std::string log_line_head(long pid, std::uint32_t command, std::uint32_t id);
// The end: ,"result":R[,"errno":"NAME"]}\n  (error 0 means success)
void append_log_result(std::string& line, std::int64_t result, int error);

}  // namespace ctxsim
