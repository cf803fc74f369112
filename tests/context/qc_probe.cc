// SPDX-License-Identifier: ISC
// qc_probe: a test program that calls the context library's operations named
// on its command line, in order, and prints one line per call:
//   <op>: <result> <errno name, or -> [details]
// Run under the simulator, its lines and the simulator's log show what the
// library asked of the kernel and what it made of the answers.
//
//   version | config | feature N | task PID | info XID | name XID SIZE
//   signal XID SELECTOR SIGNAL | wait XID | map|unmap XID DEVICE TARGET FLAGS
//   cflags XID VALUES MASK | migrate XID FLAGS | select SELECTOR static|dynamic
//   quarn ID static|dynamic | style ID | dirof XID | numberfile PATH
//   reap COMMAND... (last: runs COMMAND as a subreaper and reports how it
//   and every orphaned descendant ended)
// DEVICE and TARGET "-" stand for a null path.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/qc.h"
#include "context/registry.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"qc_probe: ", 2, 2};

namespace {

std::string error_name(long result, int error) {
  if (result != -1) return "-";
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

void line(const char* op, long result, int error, const std::string& details = {}) {
  std::printf("%s: %ld %s%s%s\n", op, result, error_name(result, error).c_str(),
              details.empty() ? "" : " ", details.c_str());
  std::fflush(stdout);
}

std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 0); }
const char* path_or_null(const char* text) { return std::strcmp(text, "-") == 0 ? nullptr : text; }
bool honour(const char* text) { return std::strcmp(text, "static") == 0; }

// Bytes as C escapes, so NULs and untouched fill bytes show.
std::string escaped(const char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void reap(char** command) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t direct = fork();
  if (direct == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  for (;;) {
    int status;
    pid_t pid = wait(&status);
    if (pid == -1) break;
    std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    std::printf("%s %s\n", pid == direct ? "command" : "orphan", how.c_str());
    std::fflush(stdout);
  }
  _exit(0);
}

int usage(const char* op) {
  std::fprintf(stderr, "qc_probe: bad or incomplete operation '%s'\n", op);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace quarnkit;
  for (int i = 1; i < argc;) {
    const char* op = argv[i++];
    auto need = [&](int count) { return i + count <= argc; };
    long result;
    if (std::strcmp(op, "reap") == 0 && need(1)) {
      reap(argv + i);
    } else if (std::strcmp(op, "version") == 0) {
      result = qc_kernel_version();
      line(op, result, errno);
    } else if (std::strcmp(op, "config") == 0) {
      result = qc_kernel_config();
      line(op, result, errno);
    } else if (std::strcmp(op, "feature") == 0 && need(1)) {
      line(op, qc_has_feature(static_cast<unsigned>(number(argv[i++]))), 0);
    } else if (std::strcmp(op, "task") == 0 && need(1)) {
      result = qc_get_task_xid(static_cast<std::int32_t>(number(argv[i++])));
      line(op, result, errno);
    } else if (std::strcmp(op, "info") == 0 && need(1)) {
      QcInfoRecord info{0xdead, 0xbeef};
      result = qc_get_ctx_info(static_cast<std::uint32_t>(number(argv[i++])), &info);
      line(op, result, errno, "ctx=" + std::to_string(info.ctx) + " first_pid=" + std::to_string(info.first_pid));
    } else if (std::strcmp(op, "name") == 0 && need(2)) {
      std::uint32_t xid = static_cast<std::uint32_t>(number(argv[i++]));
      std::size_t size = number(argv[i++]);
      std::string buffer(size, '#');
      result = qc_get_ctx_name(xid, 0, buffer.data(), size);
      line(op, result, errno, "[" + escaped(buffer.data(), size) + "]");
    } else if (std::strcmp(op, "signal") == 0 && need(3)) {
      std::uint32_t xid = static_cast<std::uint32_t>(number(argv[i]));
      result = qc_signal_ctx(xid, static_cast<std::int32_t>(number(argv[i + 1])),
                             static_cast<std::int32_t>(number(argv[i + 2])));
      i += 3;
      line(op, result, errno);
    } else if (std::strcmp(op, "wait") == 0 && need(1)) {
      result = qc_wait_exit(static_cast<std::uint32_t>(number(argv[i++])));
      line(op, result, errno);
    } else if ((std::strcmp(op, "map") == 0 || std::strcmp(op, "unmap") == 0) && need(4)) {
      auto call = std::strcmp(op, "map") == 0 ? qc_set_mapping : qc_unset_mapping;
      result = call(static_cast<std::uint32_t>(number(argv[i])), path_or_null(argv[i + 1]),
                    path_or_null(argv[i + 2]), static_cast<std::uint32_t>(number(argv[i + 3])));
      i += 4;
      line(op, result, errno);
    } else if (std::strcmp(op, "cflags") == 0 && need(3)) {
      QcFlagsRecord flags{number(argv[i + 1]), number(argv[i + 2])};
      result = qc_set_cflags(static_cast<std::uint32_t>(number(argv[i])), &flags);
      i += 3;
      line(op, result, errno);
    } else if (std::strcmp(op, "migrate") == 0 && need(2)) {
      result = qc_ctx_migrate(static_cast<std::uint32_t>(number(argv[i])), number(argv[i + 1]));
      i += 2;
      line(op, result, errno);
    } else if (std::strcmp(op, "select") == 0 && need(2)) {
      const char* label = "none";
      result = qc_xidopt2xid(argv[i], honour(argv[i + 1]), &label);
      i += 2;
      line(op, result, errno, label);
    } else if (std::strcmp(op, "quarn") == 0 && need(2)) {
      result = qc_getQuarnCtx(argv[i], honour(argv[i + 1]));
      i += 2;
      line(op, result, errno);
    } else if (std::strcmp(op, "style") == 0 && need(1)) {
      line(op, static_cast<long>(qc_detectCfgStyle(argv[i++])), 0);
    } else if (std::strcmp(op, "dirof") == 0 && need(1)) {
      auto text = qc_quarnDirOfCtx(static_cast<std::uint32_t>(number(argv[i++])));
      line(op, text ? 0 : -1, errno, text ? text.get() : "");
    } else if (std::strcmp(op, "numberfile") == 0 && need(1)) {
      result = qc_readNumberFile(argv[i++]);
      line(op, result, errno);
    } else {
      return usage(op);
    }
  }
  return 0;
}
