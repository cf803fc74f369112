// SPDX-License-Identifier: ISC
// The readers of mboxguard that see outside text: the owner of a lock file
// (its content comes from whoever wrote the file), the "-t" time, and the
// names found beside a dot-lock. None may crash; the first two must agree
// with strtol on what they read, and a name taken for a temporary file of
// the dot-lock must be made as such a name is made.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standalone/mboxguard/attempts.h"
#include "standalone/mboxguard/mail_lock.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = data[0] % (all.size() + 1);
  std::string_view content = all.substr(0, split);
  std::string_view own_id = all.substr(split);

  pid_t owner = mboxguard::owner_pid_here(content, own_id);
  check(owner >= 0);
  if (owner != 0) {
    std::size_t colon = content.find(':');
    check(colon != std::string_view::npos && own_id.find(':') != std::string_view::npos);
    check(content.substr(colon) == own_id.substr(own_id.find(':')));
    check(std::strtol(std::string(content).c_str(), nullptr, 10) == owner);
  }

  // The first part as a mailbox's name, the rest as a name beside its
  // dot-lock.
  const std::string dot_name = std::string(content) + ".lock";
  std::string_view name = own_id;
  const std::string_view host = "mailhub";
  pid_t maker = mboxguard::temporary_file_pid(name, dot_name, host);
  check(maker >= 0);
  if (maker != 0) {
    check(mboxguard::is_lock_file_name(name));
    std::string_view rest = name.substr(dot_name.size());
    check(name.substr(0, dot_name.size()) == dot_name && rest.size() > host.size() + 1);
    check(rest.substr(rest.size() - host.size() - 1) == "." + std::string(host));
    std::string pid_text = "." + std::to_string(maker) + ".";
    check(rest.substr(rest.size() - host.size() - pid_text.size(), pid_text.size()) == pid_text);
  }

  std::string time_text(all);
  int attempts = mboxguard::attempts_from_time(time_text.c_str());
  long seconds = std::strtol(time_text.c_str(), nullptr, 10);
  if (seconds < 0 || seconds > INT_MAX) {
    check(attempts == -1);
  } else {
    check(attempts == static_cast<int>(seconds / 5 + 1));
  }
  return 0;
}
