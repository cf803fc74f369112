// confinedo: runs one simple file command with the starting directory as the
// root of the file system. The root is changed before the command word is
// even looked up, so every path given, and every symbolic link such a path
// passes through (absolute ones included), resolves inside that directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // rename() only; no streams
#include <span>
#include <string_view>

#include "runtime/cmdline.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"confinedo: ", 1};

namespace {

using quarnkit::Label;

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;
constexpr int kFailure = 1;
constexpr std::size_t kCopyChunk = 4096;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

constexpr std::string_view kDescription = "execute commands within a chroot";

// "testfile" is deliberately left out: scripts use it, people need not.
constexpr std::string_view kHelpText =
    "Usage: confinedo  [--] <cmd> <args>*\n"
    "\n"
    "This program chroots into the current directory and executes the specified\n"
    "commands there. This means that all used paths are relative to the current\n"
    "directory, and symlinks can point to files under the current path only.\n"
    "\n"
    "The supported commands are:\n"
    "  cat <file>       ...  gives out <file> to stdout\n"
    "  append <file>    ...  appends stdin to <file> which is created when needed\n"
    "  truncate <file>  ...  clear <file> and fill it with stdin; the <file> is\n"
    "                       created when needed\n"
    "  rm <file>+       ...  unlink the given files\n"
    "  mkdir <file>+    ...  create the given directories\n"
    "  chmod <mode> <file>+\n"
    "                   ...  change access permissions of files\n"
    "  link <src> <dst> ...  create a symbolic link from <src> to <dst>\n"
    "  mv <src> <dst>   ...  rename <src> to <dst>\n"
    "\n";

constexpr std::string_view kNoCommand = "No command specified; try '--help' for more information\n";

// The command word and its arguments: words[0] is the command word.
using Words = std::span<char* const>;

// ---- Copying ------------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written == -1) {
      // Interrupted before anything was written: nothing is lost, try again.
      if (errno == EINTR) continue;
      quarnkit::die_with_report("write()");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void copy(int from, int to) {
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    quarnkit::die_on_error(got == -1, "read()");
    if (got == 0) return;
    write_all(to, buffer, static_cast<std::size_t>(got));
  }
}

enum class Direction : unsigned char { file_to_stdout, stdin_to_file };

int copy_file(const char* path, int flags, Direction direction) {
  int fd = open(path, flags, kFileMode);
  quarnkit::die_on_error(fd == -1, Label::quoted("open", path));
  if (direction == Direction::file_to_stdout) {
    copy(fd, kStdout);
  } else {
    copy(kStdin, fd);
  }
  quarnkit::die_on_error(close(fd) == -1, "close()");
  return 0;
}

// ---- The commands -------------------------------------------------------

int do_cat(Words words) {
  return copy_file(words[1], O_RDONLY | O_NOCTTY, Direction::file_to_stdout);
}

int do_append(Words words) {
  return copy_file(words[1], O_WRONLY | O_CREAT | O_APPEND, Direction::stdin_to_file);
}

int do_truncate(Words words) {
  return copy_file(words[1], O_WRONLY | O_CREAT | O_TRUNC, Direction::stdin_to_file);
}

int do_testfile(Words words) {
  struct stat status;
  return stat(words[1], &status) == 0 && S_ISREG(status.st_mode) ? 0 : kFailure;
}

// Failed names are reported and skipped, so one bad name does not keep the
// others from being handled; the result still says that something failed.
template <typename Operation>
int for_each_name(Words names, std::string_view reported_op, Operation operation) {
  int result = 0;
  for (const char* name : names) {
    if (operation(name) == -1) {
      quarnkit::report_error(Label::quoted(reported_op, name));
      result = kFailure;
    }
  }
  return result;
}

int do_rm(Words words) {
  return for_each_name(words.subspan(1), "confinedo: unlink", [](const char* name) { return unlink(name); });
}

int do_mkdir(Words words) {
  return for_each_name(words.subspan(1), "confinedo: mkdir",
                       [](const char* name) { return mkdir(name, kDirectoryMode); });
}

int do_chmod(Words words) {
  std::uint64_t mode = 0;
  if (!quarnkit::parse_unsigned(words[1], &mode, true)) {
    quarnkit::write_str(kStderr, "Invalid mode: '");
    quarnkit::write_str(kStderr, words[1]);
    quarnkit::write_str(kStderr, "'\n");
    return kFailure;
  }
  // The low 32 bits go to the kernel, which keeps the permission, set-id and
  // sticky bits of them.
  auto bits = static_cast<mode_t>(mode & 0xffffffffU);
  return for_each_name(words.subspan(2), "confinedo: chmod",
                       [bits](const char* name) { return chmod(name, bits); });
}

int do_link(Words words) {
  if (symlink(words[1], words[2]) == -1) {
    quarnkit::report_error(Label::quoted("confinedo: link", words[1]));
    return kFailure;
  }
  return 0;
}

int do_mv(Words words) {
  if (std::rename(words[1], words[2]) == -1) {
    quarnkit::report_error(Label::quoted("confinedo: mv", words[1]));
    return kFailure;
  }
  return 0;
}

// ---- The command table --------------------------------------------------

// What a command line with the wrong number of words is told: the first
// piece, the command word, the second piece.
struct Complaint {
  std::string_view before_word;
  std::string_view after_word;
};

constexpr Complaint kNotEnoughParameters{"Not enough parameters for '",
                                         "' operation; use '--help' for more information\n"};
constexpr Complaint kNoFiles{"No files specified for '", "' operation; try '--help' for more information\n"};
constexpr Complaint kNeedTwoFiles{"Need exactly two files for '",
                                  "' operation; try '--help' for more information\n"};

constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

struct Command {
  std::string_view word;
  std::size_t min_words;  // counting the command word
  std::size_t max_words;
  const Complaint* complaint;
  int (*handler)(Words words);
};

constexpr Command kCommands[] = {
    {"cat", 2, kAnyNumber, &kNotEnoughParameters, do_cat},
    {"append", 2, kAnyNumber, &kNotEnoughParameters, do_append},
    {"truncate", 2, kAnyNumber, &kNotEnoughParameters, do_truncate},
    {"testfile", 2, kAnyNumber, &kNotEnoughParameters, do_testfile},
    {"rm", 2, kAnyNumber, &kNoFiles, do_rm},
    {"mkdir", 2, kAnyNumber, &kNoFiles, do_mkdir},
    {"chmod", 3, kAnyNumber, &kNoFiles, do_chmod},
    {"link", 3, 3, &kNeedTwoFiles, do_link},
    {"mv", 3, 3, &kNeedTwoFiles, do_mv},
};

const Command* find_command(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

int run_command(Words words) {
  std::string_view word = words[0];
  const Command* command = find_command(word);
  if (command == nullptr) {
    quarnkit::write_str(kStderr, "Invalid command '");
    quarnkit::write_str(kStderr, word);
    quarnkit::write_str(kStderr, "'; try '--help' for more information\n");
    return kFailure;
  }
  if (words.size() < command->min_words || words.size() > command->max_words) {
    quarnkit::write_str(kStderr, command->complaint->before_word);
    quarnkit::write_str(kStderr, word);
    quarnkit::write_str(kStderr, command->complaint->after_word);
    return kFailure;
  }
  return command->handler(words);
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::die_on_error(quarnkit::open_standard_descriptors() == -1,
                         quarnkit::Label::quoted("open", "/dev/null"));
  if (argc < 2) {
    quarnkit::write_str(kStderr, kNoCommand);
    return kFailure;
  }
  std::string_view first = argv[1];
  if (first == "--help") {
    quarnkit::write_str(kStdout, kHelpText);
    quarnkit::write_bug_report_line(kStdout);
    return 0;
  }
  if (first == "--version") {
    quarnkit::write_version_banner("confinedo", kDescription);
    return 0;
  }
  int command_at = first == "--" ? 2 : 1;
  if (command_at >= argc) {
    quarnkit::write_str(kStderr, kNoCommand);
    return kFailure;
  }

  // Confine first: even an unknown command word is only judged inside the
  // new root, so no answer depends on anything outside it.
  quarnkit::die_on_error(chroot(".") == -1, "chroot()");
  quarnkit::die_on_error(chdir("/") == -1, "chdir()");

  return run_command(Words(argv + command_at, static_cast<std::size_t>(argc - command_at)));
}
