// SPDX-License-Identifier: ISC
// confinedo: runs one simple file command with the starting directory as the
// root of the file system. The root is changed before the command word is
// even looked up, so every path given, and every symbolic link such a path
// passes through (absolute ones included), resolves inside that directory.
// Every path is then resolved by the kernel confined to that directory (the
// changed root alone can be left through a directory moved away during the
// walk, or through a /proc link to another root), and the command acts on
// what that resolution found. What it found on a kernel file system mounted
// inside (proc, sysfs and their kind) is read, never written nor given a
// new mode: those files are the running kernel's settings.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat() only; no streams
#include <cstring>
#include <span>
#include <string_view>

#include "programs/confinedo/fchmodat2.h"
#include "runtime/confined.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"confinedo: ", 1, 1};

namespace {

using quarnkit::kProgram;
using quarnkit::Label;

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;
constexpr std::size_t kCopyChunk = 4096;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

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

constexpr quarnkit::ProgramTexts kTexts{
    "confinedo", "execute commands within a chroot", {kHelpText, {}, quarnkit::ShownName::none}};

constexpr std::string_view kNoCommand = "No command specified; try '--help' for more information\n";

// The command word and its arguments: words[0] is the command word.
using Words = std::span<char* const>;

// What the commands act in: the starting directory, which every path is
// resolved inside, and /proc/self/fd of the host, for changing modes on a
// kernel without fchmodat2 (-1 when it could not be opened).
struct Confinement {
  int root;
  int own_descriptors;
};

constexpr int kFound = O_PATH | O_CLOEXEC;
constexpr int kFoundDirectory = O_PATH | O_DIRECTORY | O_CLOEXEC;

// ---- Copying ------------------------------------------------------------

void copy(int from, int to) {
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    quarnkit::die_on_error(got == -1, "read()");
    if (got == 0) return;
    quarnkit::die_on_error(quarnkit::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))) == -1,
                           "write()");
  }
}

enum class Direction : unsigned char { file_to_stdout, stdin_to_file };

// Empties a regular file, as O_TRUNC would have at the open; O_TRUNC leaves
// every other kind of file alone, and so does this.
int empty_regular_file(int fd) {
  struct stat status;
  if (fstat(fd, &status) == -1) return -1;
  return S_ISREG(status.st_mode) ? ftruncate(fd, 0) : 0;
}

// A file to be written is opened without O_TRUNC and judged first: on a
// kernel file system the truncating open alone already acts (it clears a
// trace buffer, resets a filter). Only a file that may be written is then
// emptied. Each step fails with the open's label: to the caller they are
// the one open of the file.
int open_file(const Confinement& at, const char* path, int flags, Direction direction) {
  int fd = quarnkit::open_confined(at.root, path, (flags & ~O_TRUNC) | O_CLOEXEC, kFileMode);
  bool writes = direction == Direction::stdin_to_file;
  bool failed = fd == -1 || (writes && quarnkit::refuse_kernel_file_system(fd) == -1) ||
                ((flags & O_TRUNC) != 0 && empty_regular_file(fd) == -1);
  quarnkit::die_on_error(failed, Label::quoted("open", path));
  return fd;
}

int copy_file(const Confinement& at, const char* path, int flags, Direction direction) {
  int fd = open_file(at, path, flags, direction);
  if (direction == Direction::file_to_stdout) {
    copy(fd, kStdout);
  } else {
    copy(kStdin, fd);
  }
  quarnkit::die_on_error(close(fd) == -1, "close()");
  return 0;
}

// ---- The commands -------------------------------------------------------

int do_cat(const Confinement& at, Words words) {
  return copy_file(at, words[1], O_RDONLY | O_NOCTTY, Direction::file_to_stdout);
}

// Creating goes through the same confined open: a symbolic link in the
// last place is followed inside the root as everywhere else.
int do_append(const Confinement& at, Words words) {
  return copy_file(at, words[1], O_WRONLY | O_CREAT | O_APPEND, Direction::stdin_to_file);
}

int do_truncate(const Confinement& at, Words words) {
  return copy_file(at, words[1], O_WRONLY | O_CREAT | O_TRUNC, Direction::stdin_to_file);
}

int do_testfile(const Confinement& at, Words words) {
  int fd = quarnkit::open_confined(at.root, words[1], kFound);
  struct stat status;
  bool regular = fd != -1 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (fd != -1) close(fd);
  return regular ? 0 : kProgram.fatal_status;
}

// ---- Acting on a name ---------------------------------------------------

// A name splits into the directory that holds its last component and that
// component with any slashes after it ("a/b/" -> "a/", "b/"). The *at calls
// that act on the component never follow it, so only the directory needs
// the confined resolution.
struct NameSplit {
  std::size_t directory_length;  // 0: the root itself
  const char* last;
};

NameSplit split_name(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') --end;
  // Nothing but slashes (or nothing at all): the *at call gets the name as
  // it is, which names the changed root or nothing.
  if (end == 0) return {0, name.data()};
  std::size_t slash = name.rfind('/', end - 1);
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {start, name.data() + start};
}

// Opens the directory that holds the name's last component, inside the
// root, and points *last at that component; -1 with errno on failure.
int open_holding_directory(const Confinement& at, const char* name, const char** last) {
  NameSplit split = split_name(name);
  *last = split.last;
  char directory[PATH_MAX];
  if (split.directory_length == 0) {
    directory[0] = '.';
    directory[1] = '\0';
  } else if (split.directory_length < sizeof directory) {
    std::memcpy(directory, name, split.directory_length);
    directory[split.directory_length] = '\0';
  } else {
    errno = ENAMETOOLONG;
    return -1;
  }
  return quarnkit::open_confined(at.root, directory, kFoundDirectory);
}

// Runs operation(directory, last component) for the name; -1 with errno of
// whichever step failed.
template <typename Operation>
int at_name(const Confinement& at, const char* name, Operation operation) {
  const char* last = nullptr;
  int directory = open_holding_directory(at, name, &last);
  if (directory == -1) return -1;
  int result = operation(directory, last);
  int saved = errno;
  close(directory);
  errno = saved;
  return result;
}

// Changes the mode of what `path` names, following symbolic links inside
// the root. The change is made through the descriptor that the confined
// resolution gave, so nothing is looked up by name again; an object of a
// kernel file system is refused, as for writing.
int change_mode(const Confinement& at, const char* path, mode_t mode) {
  int fd = quarnkit::open_confined(at.root, path, kFound);
  if (fd == -1) return -1;
  int result = quarnkit::refuse_kernel_file_system(fd);
  if (result == 0) result = static_cast<int>(syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH));
  if (result == -1 && errno == ENOSYS && at.own_descriptors != -1) {
    // Before fchmodat2, the descriptor's entry in /proc/self/fd is the way
    // to reach what it names; the kernel follows that entry to the object.
    char number[quarnkit::kDecimalBufferSize];
    number[quarnkit::fmt_u32(number, static_cast<std::uint32_t>(fd))] = '\0';
    result = fchmodat(at.own_descriptors, number, mode, 0);
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

// Failed names are reported and skipped, so one bad name does not keep the
// others from being handled; the result still says that something failed.
template <typename Operation>
int for_each_name(Words names, std::string_view reported_op, Operation operation) {
  int result = 0;
  for (const char* name : names) {
    if (operation(name) == -1) {
      quarnkit::report_failure(Label::quoted(reported_op, name));
      result = kProgram.fatal_status;
    }
  }
  return result;
}

int do_rm(const Confinement& at, Words words) {
  return for_each_name(words.subspan(1), "unlink", [&at](const char* name) {
    return at_name(at, name, [](int directory, const char* last) { return unlinkat(directory, last, 0); });
  });
}

int do_mkdir(const Confinement& at, Words words) {
  return for_each_name(words.subspan(1), "mkdir", [&at](const char* name) {
    return at_name(at, name,
                   [](int directory, const char* last) { return mkdirat(directory, last, kDirectoryMode); });
  });
}

int do_chmod(const Confinement& at, Words words) {
  std::uint64_t mode = 0;
  if (quarnkit::parse_unsigned(words[1], &mode, true) == -1) {
    quarnkit::write_str(kStderr, "Invalid mode: '");
    quarnkit::write_str(kStderr, words[1]);
    quarnkit::write_str(kStderr, "'\n");
    return kProgram.fatal_status;
  }
  // The low 32 bits go to the kernel, which keeps the permission, set-id and
  // sticky bits of them.
  auto bits = static_cast<mode_t>(mode & 0xffffffffU);
  return for_each_name(words.subspan(2), "chmod",
                       [&at, bits](const char* name) { return change_mode(at, name, bits); });
}

int do_link(const Confinement& at, Words words) {
  const char* source = words[1];
  int made = at_name(at, words[2], [source](int directory, const char* last) {
    return symlinkat(source, directory, last);
  });
  if (made == -1) {
    quarnkit::report_failure(Label::quoted("link", words[1]));
    return kProgram.fatal_status;
  }
  return 0;
}

int do_mv(const Confinement& at, Words words) {
  const char* to = words[2];
  int moved = at_name(at, words[1], [&at, to](int from_directory, const char* from_last) {
    return at_name(at, to, [from_directory, from_last](int to_directory, const char* to_last) {
      return renameat(from_directory, from_last, to_directory, to_last);
    });
  });
  if (moved == -1) {
    quarnkit::report_failure(Label::quoted("mv", words[1]));
    return kProgram.fatal_status;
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
  int (*handler)(const Confinement& at, Words words);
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

int run_command(const Confinement& at, Words words) {
  std::string_view word = words[0];
  const Command* command = find_command(word);
  if (command == nullptr) {
    quarnkit::write_str(kStderr, "Invalid command '");
    quarnkit::write_str(kStderr, word);
    quarnkit::write_str(kStderr, "'; try '--help' for more information\n");
    return kProgram.usage_status;
  }
  if (words.size() < command->min_words || words.size() > command->max_words) {
    quarnkit::write_str(kStderr, command->complaint->before_word);
    quarnkit::write_str(kStderr, word);
    quarnkit::write_str(kStderr, command->complaint->after_word);
    return kProgram.usage_status;
  }
  return command->handler(at, words);
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  int command_at = quarnkit::leading_operand(argc, argv, quarnkit::LeadingArgument::help_or_separator_first, kTexts);
  if (command_at >= argc) {
    quarnkit::write_str(kStderr, kNoCommand);
    return kProgram.usage_status;
  }

  // Only reachable before the change of root; see change_mode.
  Confinement at{-1, open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)};

  // Confine first: even an unknown command word is only judged inside the
  // new root, so no answer depends on anything outside it.
  quarnkit::die_on_error(chroot(".") == -1, "chroot()");
  quarnkit::die_on_error(chdir("/") == -1, "chdir()");
  // A kernel that cannot resolve paths confined is refused here, before
  // any command runs, rather than walked around in user space.
  at.root = quarnkit::open_confined(AT_FDCWD, ".", kFoundDirectory);
  quarnkit::die_on_error(at.root == -1, "openat2()");

  return run_command(at, Words(argv + command_at, static_cast<std::size_t>(argc - command_at)));
}
