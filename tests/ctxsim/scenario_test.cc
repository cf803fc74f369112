// SPDX-License-Identifier: ISC
// The scenario settings and the log line format of ctxsim, without running it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ctxsim/log.h"
#include "ctxsim/scenario.h"

namespace {

using ctxsim::Ending;
using ctxsim::Scenario;

TEST(CtxsimScenario, ContextSpecs) {
  ctxsim::ContextSpec decl;
  // parse_context_spec returns its complaint as a string, and an empty one means success. A bare
  // id leaves every other field at its default: ends empty, no name and wait result 0.
  ASSERT_EQ(ctxsim::parse_context_spec("42", decl), "");
  EXPECT_EQ(decl.xid, 42u);
  EXPECT_EQ(decl.ends, Ending::empty);
  EXPECT_EQ(decl.name, "");
  EXPECT_EQ(decl.wait_result, 0);

  // A context id may be written in hex, so 0x10 gives 16. Keys may come in any order after the id,
  // an "after" time in seconds is stored in milliseconds (1.25 gives 1250) and wait-result accepts
  // a negative number.
  ASSERT_EQ(ctxsim::parse_context_spec("0x10,name=web,ends=after:1.25,wait-result=-9", decl), "");
  EXPECT_EQ(decl.xid, 16u);
  EXPECT_EQ(decl.name, "web");
  EXPECT_EQ(decl.ends, Ending::after);
  EXPECT_EQ(decl.after_ms, 1250u);
  EXPECT_EQ(decl.wait_result, -9);

  // The same decl is parsed into again, and an empty name= is accepted.
  ASSERT_EQ(ctxsim::parse_context_spec("7,ends=never,name=", decl), "");
  EXPECT_EQ(decl.ends, Ending::never);
  ASSERT_EQ(ctxsim::parse_context_spec("7,ends=after:3", decl), "");
  EXPECT_EQ(decl.after_ms, 3000u);
  ASSERT_EQ(ctxsim::parse_context_spec("7,ends=waited", decl), "");
  EXPECT_EQ(decl.ends, Ending::waited);

  // Exactly 64 bytes of name are accepted. The 65-byte name in the bad list below is refused.
  const std::string name64(64, 'n');
  ASSERT_EQ(ctxsim::parse_context_spec("7,name=" + name64, decl), "");
  EXPECT_EQ(decl.name, name64);

  struct Bad {
    std::string text;
    const char* complaint;
  };
  // Each bad spec is paired with the exact complaint it must give. 0x100000000 is one past what
  // fits in 32 bits, and a trailing comma counts as an empty KEY=VALUE part.
  const Bad bad[] = {
      {"", "bad context id ''"},
      {"x", "bad context id 'x'"},
      {"0x100000000", "bad context id '0x100000000'"},
      {"7,name=" + name64 + "n", "name longer than 64 bytes"},
      {"7,ends=sometimes", "ends must be empty, never, waited or after:SECONDS, not 'sometimes'"},
      {"7,ends=after:", "bad time ''"},
      {"7,ends=after:1.", "bad time '1.'"},
      {"7,ends=after:-1", "bad time '-1'"},
      {"7,wait-result=", "bad wait-result ''"},
      {"7,wait-result=--1", "bad wait-result '--1'"},
      {"7,colour=red", "unknown key 'colour'"},
      {"7,name", "expected KEY=VALUE, not 'name'"},
      {"7,", "expected KEY=VALUE, not ''"},
  };
  // Streaming b.text names the failing input in the test output.
  for (const Bad& b : bad) EXPECT_EQ(ctxsim::parse_context_spec(b.text, decl), b.complaint) << b.text;
}

TEST(CtxsimScenario, TimesAreWholeSecondsWithAnyNumberOfDecimals) {
  struct Case {
    const char* time;
    std::optional<std::uint64_t> ms;
  };
  // Seconds are whole digits with an optional dot and at least one decimal. Decimals past the
  // third are checked for digits but dropped, so 1.2345 gives 1234. 1000000000 seconds (10^12 ms)
  // is the largest time accepted, and one second more is refused.
  const Case cases[] = {
      {"0", 0},
      {"0.5", 500},
      {"2.05", 2050},
      {"007.1", 7100},
      {"1.2345", 1234},  // past the third decimal nothing counts
      {"1.123456789012345678901234567890", 1123},
      {"1000000000", 1000000000000},
      {"1000000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.+5", std::nullopt},
      {"1. 5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.1234x", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    ctxsim::ContextSpec decl;
    // Each time goes through a whole context spec, so it is checked as the parser sees it inside
    // "after:".
    std::string spec = std::string("1,ends=after:") + c.time;
    std::string complaint = ctxsim::parse_context_spec(spec, decl);
    if (c.ms) {
      EXPECT_EQ(complaint, "") << c.time;
      EXPECT_EQ(decl.after_ms, *c.ms) << c.time;
    } else if (std::string_view(c.time).find(',') == std::string_view::npos) {
      EXPECT_EQ(complaint, std::string("bad time '") + c.time + "'") << c.time;
    } else {
      EXPECT_NE(complaint, "") << c.time;
    }
  }
}

TEST(CtxsimScenario, WaitResultsCoverTheWholeSignedRange) {
  ctxsim::ContextSpec decl;
  // The minimum is written in decimal and the maximum in hex. One past INT64_MAX must be refused
  // rather than wrap.
  ASSERT_EQ(ctxsim::parse_context_spec("1,wait-result=-9223372036854775808", decl), "");
  EXPECT_EQ(decl.wait_result, INT64_MIN);
  ASSERT_EQ(ctxsim::parse_context_spec("1,wait-result=0x7fffffffffffffff", decl), "");
  EXPECT_EQ(decl.wait_result, INT64_MAX);
  EXPECT_NE(ctxsim::parse_context_spec("1,wait-result=9223372036854775808", decl), "");
}

TEST(CtxsimScenario, SettingsBuildTheScenario) {
  Scenario scenario;
  // A nullopt value stands for a setting written without a value, as no-extension takes.
  const std::pair<const char*, std::optional<std::string_view>> settings[] = {
      {"kernel-version", "0x10011"}, {"kernel-config", "0x10000000"}, {"xid", "42"},
      {"context", "42,name=a"},      {"context", "42,name=b"},        {"context", "7"},
      {"fail-version", "EPERM"},     {"fail", "get_ctx_info=ESRCH,count=2"},
      {"fail", "0x30630000=4"},      {"fail", "ctx_migrate=ENOSYS"},
      {"log", "calls.log"},          {"bind", "/src/dir:/etc/quarns"},
      {"no-extension", std::nullopt}, {"memory-jobs-per-context", "3"},
  };
  // Settings are applied in order to one Scenario, so a later context with the same id replaces
  // the earlier one in place. That is why "b" stays at index 0.
  for (const auto& [name, value] : settings) ASSERT_EQ(ctxsim::apply_setting(scenario, name, value), "") << name;
  EXPECT_EQ(scenario.kernel_version, 0x10011u);
  EXPECT_EQ(scenario.kernel_config, 0x10000000u);
  EXPECT_EQ(scenario.start_xid, 42u);
  EXPECT_TRUE(scenario.no_extension);
  ASSERT_EQ(scenario.contexts.size(), 2u);  // a second 42 replaces the first
  EXPECT_EQ(scenario.contexts[0].name, "b");
  EXPECT_EQ(scenario.contexts[1].xid, 7u);
  ASSERT_EQ(scenario.failures.size(), 4u);
  // fail-version records a failure for Op::kernel_version, and without count=N the count stays
  // unset.
  EXPECT_EQ(scenario.failures[0].op, ctxsim::Op::kernel_version);
  EXPECT_EQ(scenario.failures[0].error, EPERM);
  EXPECT_FALSE(scenario.failures[0].count.has_value());
  EXPECT_EQ(scenario.failures[1].op, ctxsim::Op::get_ctx_info);
  EXPECT_EQ(scenario.failures[1].count, 2u);
  // A failure keyed by a raw command number carries no op, and its error 4 is taken as the number
  // EINTR.
  EXPECT_FALSE(scenario.failures[2].op.has_value());
  EXPECT_EQ(scenario.failures[2].command, 0x30630000u);
  EXPECT_EQ(scenario.failures[2].error, EINTR);
  EXPECT_EQ(scenario.failures[3].op, ctxsim::Op::ctx_migrate);
  EXPECT_EQ(scenario.log_path, "calls.log");
  ASSERT_EQ(scenario.binds.size(), 1u);
  EXPECT_EQ(scenario.binds[0].source, "/src/dir");
  EXPECT_EQ(scenario.binds[0].target, "/etc/quarns");
  EXPECT_EQ(scenario.memory_jobs_per_context, 3u);
}

TEST(CtxsimScenario, BadSettingsAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    const char* complaint;
  };
  // Each case is applied to a fresh Scenario, so every complaint comes from that one setting
  // alone. memory-jobs-per-context accepts only 1 to 256.
  const Case cases[] = {
      {"kernel-version", "0x1000000000", "bad number '0x1000000000'"},
      {"kernel-config", std::nullopt, "needs a value"},
      {"no-extension", "yes", "takes no value"},
      {"fail-version", "ENOTANERROR", "unknown error 'ENOTANERROR'"},
      {"fail-version", "0", "unknown error '0'"},
      {"fail-version", "4096", "unknown error '4096'"},
      {"fail", "get_ctx_info", "expected OP=ERRNO[,count=N]"},
      {"fail", "get_everything=ESRCH", "unknown operation 'get_everything'"},
      {"fail", "get_ctx_info=ESRCH,count=x", "bad count 'x'"},
      {"fail", "get_ctx_info=ESRCH,times=2", "unknown part 'times=2'"},
      {"xid", "-1", "bad number '-1'"},
      {"log", "", "empty file name"},
      {"bind", "/src", "expected SRC:DST"},
      {"bind", ":/dst", "expected SRC:DST"},
      {"bind", "/src:", "expected SRC:DST"},
      {"bind", "/src:relative", "DST must be an absolute path"},
      {"memory-jobs-per-context", "0", "bad number '0' (1 to 256)"},
      {"memory-jobs-per-context", "257", "bad number '257' (1 to 256)"},
      {"scenario", "file", "unknown setting 'scenario'"},
      {"help", std::nullopt, "unknown setting 'help'"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    EXPECT_EQ(ctxsim::apply_setting(scenario, c.name, c.value), c.complaint) << c.name;
  }
}

TEST(CtxsimScenario, ScenarioFilesHoldOneSettingALine) {
  // Comment lines, blank lines, padding, a CRLF ending, '=' or a tab as separator and a missing
  // final line feed are all exercised at once.
  const std::string text =
      "# a comment\n"
      "\n"
      "  kernel-version 0x10011  \r\n"
      "context=42,name=web server\n"
      "no-extension\n"
      "\t#indented comment\n"
      "fail\tget_ctx_info=ESRCH,count=1\n"
      "log";  // no final line feed
  std::vector<ctxsim::SettingLine> lines = ctxsim::split_scenario(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].line, 3u);
  EXPECT_EQ(lines[0].name, "kernel-version");
  EXPECT_EQ(lines[0].value, "0x10011");
  EXPECT_EQ(lines[1].name, "context");
  EXPECT_EQ(lines[1].value, "42,name=web server");  // blanks inside a value stay
  EXPECT_EQ(lines[2].name, "no-extension");
  // A name with no value gives nullopt, not an empty string.
  EXPECT_FALSE(lines[2].value.has_value());
  EXPECT_EQ(lines[3].line, 7u);
  EXPECT_EQ(lines[3].value, "get_ctx_info=ESRCH,count=1");
  EXPECT_EQ(lines[4].name, "log");
  EXPECT_FALSE(lines[4].value.has_value());
}

TEST(CtxsimScenario, ErrorNames) {
  int number = 0;
  // parse_errno returns 0 on success and -1 on failure. It takes a symbolic name, a decimal number
  // or a hex number.
  EXPECT_EQ(ctxsim::parse_errno("ESRCH", &number), 0);
  EXPECT_EQ(number, ESRCH);
  EXPECT_EQ(ctxsim::parse_errno("38", &number), 0);
  EXPECT_EQ(number, ENOSYS);
  EXPECT_EQ(ctxsim::parse_errno("0x4", &number), 0);
  EXPECT_EQ(number, EINTR);
  // Names are case-sensitive. On failure the output is left as it was, so number still holds EINTR
  // from the call before.
  EXPECT_EQ(ctxsim::parse_errno("esrch", &number), -1);
  EXPECT_EQ(number, EINTR);
  EXPECT_EQ(ctxsim::errno_name(EAGAIN), "EAGAIN");
  // errno_name falls back to the decimal number for a value it has no name for.
  EXPECT_EQ(ctxsim::errno_name(4000), "4000");
}

TEST(CtxsimScenario, LogLines) {
  // The head holds the pid, an op name looked up from the command, the command as eight hex digits
  // and the id. Fields are appended after it, and append_log_result closes the object and ends the
  // line.
  std::string line = ctxsim::log_line_head(1234, 0x0c010000, 42);
  ctxsim::append_json_field(line, "selector", 1);
  ctxsim::append_json_field(line, "signal", 9);
  ctxsim::append_log_result(line, 0, 0);
  EXPECT_EQ(line, R"({"pid":1234,"op":"signal_ctx","cmd":"0x0c010000","id":42,"selector":1,"signal":9,"result":0})"
                  "\n");

  line = ctxsim::log_line_head(7, 0x2e050000, 4294967295u);
  // A non-zero error turns the logged result into -1 and adds its name as "errno".
  ctxsim::append_log_result(line, 0, ESRCH);
  EXPECT_EQ(line, R"({"pid":7,"op":"get_ctx_info","cmd":"0x2e050000","id":4294967295,"result":-1,"errno":"ESRCH"})"
                  "\n");

  // A command with no known op is logged as "unknown". A negative result with error 0 is written
  // as given, with no errno field.
  line = ctxsim::log_line_head(7, 0xdeadbeef, 0);
  ctxsim::append_log_result(line, -5, 0);
  EXPECT_EQ(line, R"({"pid":7,"op":"unknown","cmd":"0xdeadbeef","id":0,"result":-5})"
                  "\n");

  std::string text;
  ctxsim::append_json_string(text, std::string("a\"b\\c\nd\te\x01\x7f\xc3\xa9", 13));
  EXPECT_EQ(text, R"("a\"b\\c\nd\te\u0001\u007f)" "\xc3\xa9\"");
}

}  // namespace
