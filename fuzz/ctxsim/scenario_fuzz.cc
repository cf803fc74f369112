// SPDX-License-Identifier: ISC
// Any scenario file is split and applied without crashing, and whatever is
// accepted stays within the limits the simulator relies on.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ctxsim/log.h"
#include "ctxsim/scenario.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ctxsim::Scenario scenario;
  for (const ctxsim::SettingLine& setting : ctxsim::split_scenario(text)) {
    check(setting.name.find('\n') == std::string_view::npos);
    // An empty name ("=value") is refused like any unknown one.
    bool applied = ctxsim::apply_setting(scenario, setting.name, setting.value).empty();
    check(!applied || !setting.name.empty());
  }
  for (const ctxsim::ContextSpec& decl : scenario.contexts) {
    check(decl.name.size() <= ctxsim::kMaxNameLength);
    check(decl.name.find('\0') == std::string::npos);
  }
  for (const ctxsim::FailRule& rule : scenario.failures) check(rule.error >= 1 && rule.error <= 4095);
  for (const ctxsim::Bind& bind : scenario.binds) check(!bind.source.empty() && bind.target.front() == '/');

  // The whole input as one context declaration, and as a log string.
  ctxsim::ContextSpec decl;
  if (ctxsim::parse_context_spec(text, decl).empty()) check(decl.name.size() <= ctxsim::kMaxNameLength);
  std::string json;
  ctxsim::append_json_string(json, text);
  for (char c : json) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
