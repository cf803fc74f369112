// SPDX-License-Identifier: ISC
// enterzone-legacy: the context-entry command line of a build without the
// legacy kernel interface. It accepts every option, documents them, and then
// says it cannot work; it never creates or enters a context and never runs
// the command.
#include <unistd.h>

#include "runtime/cmdline.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

// Named after the full program, whose command line this one stands in for.
const quarnkit::ProgramIdentity quarnkit::kProgram{"enterzone: ", 1, 255};

namespace {

using quarnkit::ArgumentRule;
using quarnkit::LongOption;

// The options of the legacy interface: read, then ignored. Each keeps a code
// of its own so that prefixes are judged as in the full program.
enum OptionCode : int {
  kCap = 256,
  kXid,
  kDisconnect,
  kDomainname,
  kHostname,
  kFlag,
  kSecure,
  kSilent,
};

constexpr LongOption kLongOptions[] = {
    quarnkit::kHelpOption,
    quarnkit::kVersionOption,
    {"cap", ArgumentRule::required, kCap},
    {"xid", ArgumentRule::required, kXid},
    {"ctx", ArgumentRule::required, kXid},
    {"disconnect", ArgumentRule::none, kDisconnect},
    {"domainname", ArgumentRule::required, kDomainname},
    {"hostname", ArgumentRule::required, kHostname},
    {"flag", ArgumentRule::required, kFlag},
    {"secure", ArgumentRule::none, kSecure},
    {"silent", ArgumentRule::none, kSilent},
};

constexpr std::string_view kHelpWarning =
    "ERROR: tools were built without legacy API support; enterzone will not work!\n"
    "\n"
    "Usage: ";

// Word for word as the full program's help, slips ("several time") included:
// it documents the same command line, and scripts compare the exact text.
constexpr std::string_view kHelpBody =
    " [--cap [!]<cap_name>] [--secure] [--xid <num>] [--disconnect]\n"
    "       [--domainname <name>] [--hostname <name>] [--flag <flags>+]\n"
    "       [--silent] [--] command arguments ...\n"
    "\n"
    "enterzone allocate a new security context and executes\n"
    "a command in that context.\n"
    "By default, a new/unused context is allocated\n"
    "\n"
    "--cap CAP_NAME\n"
    "    Add a capability from the command. This option may be\n"
    "    repeated several time.\n"
    "    See /usr/include/linux/capability.h\n"
    "    In general, this option is used with the --secure option\n"
    "    --secure removes most critical capabilities and --cap\n"
    "    adds specific ones.\n"
    "\n"
    "--cap !CAP_NAME\n"
    "    Remove a capability from the command. This option may be\n"
    "    repeated several time.\n"
    "    See /usr/include/linux/capability.h\n"
    "\n"
    "--xid num\n"
    "    Select the context. On root in context 0 is allowed to\n"
    "    select a specific context.\n"
    "    Context number 1 is special. It can see all processes\n"
    "    in any contexts, but can't kill them though.\n"
    "    Option --xid may be repeated several times to specify up to 16 contexts.\n"
    "--disconnect\n"
    "    Start the command in background and make the process\n"
    "    a child of process 1.\n"
    "--domainname new_domainname\n"
    "    Set the domainname (NIS) in the new security context.\n"
    "    Use \"none\" to unset the domain name.\n"
    "--flag\n"
    "    Set one flag in the new or current security context. The following\n"
    "    flags are supported. The option may be used several time.\n"
    "\n"
    "        fakeinit: The new process will believe it is process number 1.\n"
    "                  Useful to run a real /sbin/init in a quarn.\n"
    "        lock:     The new process is trapped and can't use enterzone anymore.\n"
    "        sched:    The new process and its children will share a common \n"
    "                  execution priority.\n"
    "        nproc:    Limit the number of process in the quarn according to\n"
    "                  ulimit setting. Normally, ulimit is a per user thing.\n"
    "                  With this flag, it becomes a per quarn thing.\n"
    "        private:  No one can join this security context once created.\n"
    "        ulimit:   Apply the current ulimit to the whole context\n"
    "--hostname new_hostname\n"
    "    Set the hostname in the new security context\n"
    "    This is need because if you create a less privileged\n"
    "    security context, it may be unable to change its hostname\n"
    "--secure\n"
    "    Remove all the capabilities to make a virtual server trustable\n"
    "--silent\n"
    "    Do not print the allocated context number.\n"
    "\n";

constexpr quarnkit::ProgramTexts kTexts{
    "enterzone-legacy", "allocates/enters a security context",
    {kHelpWarning, kHelpBody, quarnkit::ShownName::last_component}};

}  // namespace

int main(int argc, char* argv[]) {
  // The same start as every program, though this one opens no file.
  quarnkit::ProgramOptions scan(argc, argv, kTexts, "+", kLongOptions);
  for (int code : scan) {
    if (code == quarnkit::kOptionError) scan.end_with_try_help();
  }
  quarnkit::report_message("tools were built without legacy API support; can not continue");
  return quarnkit::kProgram.fatal_status;
}
