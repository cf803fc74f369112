// SPDX-License-Identifier: ISC
// nodegate: sets or removes one device mapping of one context. The options
// are folded into one request (context, operation, device, target, flags
// word), checked, and sent as exactly one kernel call; nothing reaches the
// kernel before every check has passed.
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "context/qc.h"
#include "context/registry.h"
#include "runtime/cmdline.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"nodegate: ", 1, 1};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

constexpr std::string_view kShortOptions = "+x:suocrf:d:t:";
constexpr LongOption kLongOptions[] = {
    {"xid", ArgumentRule::required, 'x'},    {"set", ArgumentRule::none, 's'},
    {"unset", ArgumentRule::none, 'u'},      {"open", ArgumentRule::none, 'o'},
    {"create", ArgumentRule::none, 'c'},     {"remap", ArgumentRule::none, 'r'},
    {"flags", ArgumentRule::required, 'f'},  {"device", ArgumentRule::required, 'd'},
    {"target", ArgumentRule::required, 't'}, quarnkit::kHelpOption,
    quarnkit::kVersionOption,
};

// Follows the invocation name on the first line.
constexpr std::string_view kHelpBody =
    " --xid <xid> {--set|--unset} [--flags <flags>] [--open] [--create]\n"
    "        [--device <dev>] [--remap --target <dev>]\n"
    "\n"
    "    --flags <flags>     Set the specified flags\n"
    "    --open              Allow opening of the device\n"
    "    --create            If CAP_MKNOD is given, allow mknod(2)\n"
    "    --device <dev>      Device to apply the command to\n"
    "    --remap             Remap the device to the target\n"
    "    --target <dev>      Target for --remap\n"
    "\n"
    "EXAMPLES\n"
    "  Remap /dev/hda1 to /dev/qroot1 for xid 42\n"
    "    nodegate --xid 42 --set --open --device /dev/hda1 --target /dev/qroot1 --remap\n"
    "  Let xid 42 create all device nodes\n"
    "    nodegate --xid 42 --set --open --create --target /dev/null\n"
    "    nodegate --xid 42 --set --open --create --target /dev/root\n"
    "  Let xid 43 create just /dev/null\n"
    "    nodegate --xid 43 --set --open --create --device /dev/null\n"
    "\n";

// The help ends with an empty line after the bug-report line.
constexpr quarnkit::ProgramTexts kTexts{
    "nodegate", "manages device mappings", {"Usage: ", kHelpBody, quarnkit::ShownName::as_invoked, "\n"}};

// The command line gathered before anything is sent.
struct Request {
  bool has_xid = false;
  std::uint32_t xid = UINT32_MAX;
  bool unset = false;
  const char* device = nullptr;  // absent: a null path for the kernel
  const char* target = nullptr;
  std::uint32_t numeric_flags = 0;
  bool open = false;
  bool create = false;
  bool remap = false;
};

// The checks run in this order; the first one that holds ends the run.
struct Refusal {
  bool (*applies)(const Request&, bool arguments_left);
  std::string_view message;
};
constexpr Refusal kRefusals[] = {
    {[](const Request& r, bool) { return r.remap && r.target == nullptr; },
     "Remapping specified without a target; try '--help' for more information\n"},
    {[](const Request& r, bool) { return !r.has_xid; }, "No xid specified; try '--help' for more information\n"},
    {[](const Request&, bool left) { return left; }, "Unused argument(s); try '--help' for more information\n"},
    {[](const Request& r, bool) { return r.device == nullptr && r.target == nullptr; },
     "Device and target are missing; try '--help' for more information\n"},
};

[[noreturn]] void refuse_flags(const char* text) {
  quarnkit::write_str(2, "Invalid flags argument: '");
  quarnkit::write_str(2, text);
  quarnkit::write_str(2, "'; try '--help' for more information\n");
  _exit(quarnkit::kProgram.usage_status);
}

std::uint32_t flags_word(const Request& request) {
  std::uint32_t flags = request.numeric_flags;
  if (request.open) flags |= quarnkit::QC_MAP_OPEN;
  if (request.create) flags |= quarnkit::QC_MAP_CREATE;
  if (request.remap) flags |= quarnkit::QC_MAP_REMAP;
  return flags;
}

}  // namespace

int main(int argc, char* argv[]) {
  quarnkit::ProgramOptions scan(argc, argv, kTexts, kShortOptions, kLongOptions);
  Request request;
  for (int code : scan) {
    switch (code) {
      case 'x': {
        // Resolved at once, so a bad selector ends the run even before a
        // later --help. The library's own label names only the inner step;
        // the report names the selector instead.
        std::int32_t xid = quarnkit::qc_xidopt2xid(scan.argument, true, nullptr);
        quarnkit::die_on_error(xid == -1, quarnkit::Label::quoted("qc_xidopt2xid", scan.argument));
        request.has_xid = true;
        request.xid = static_cast<std::uint32_t>(xid);
        break;
      }
      case 's':
        request.unset = false;
        break;
      case 'u':
        request.unset = true;
        break;
      case 'o':
        request.open = true;
        break;
      case 'c':
        request.create = true;
        break;
      case 'r':
        request.remap = true;
        break;
      case 'f': {
        std::uint64_t value = 0;
        if (quarnkit::parse_unsigned(scan.argument, &value, false) == -1) refuse_flags(scan.argument);
        // Only the low 32 bits reach the kernel's flags word.
        request.numeric_flags |= static_cast<std::uint32_t>(value);
        break;
      }
      case 'd':
        request.device = scan.argument;
        break;
      case 't':
        request.target = scan.argument;
        break;
      default:
        scan.end_with_try_help();
    }
  }

  bool arguments_left = scan.index < argc;
  for (const Refusal& refusal : kRefusals) {
    if (refusal.applies(request, arguments_left)) {
      quarnkit::write_str(2, refusal.message);
      return quarnkit::kProgram.usage_status;
    }
  }

  std::uint32_t flags = flags_word(request);
  int result = request.unset
                   ? quarnkit::qc_unset_mapping(request.xid, request.device, request.target, flags)
                   : quarnkit::qc_set_mapping(request.xid, request.device, request.target, flags);
  if (result == -1) {
    // This report carries no program prefix.
    quarnkit::report_error(request.unset ? "qc_unset_mapping()" : "qc_set_mapping()");
    return quarnkit::kProgram.fatal_status;
  }
  return 0;
}
