// SPDX-License-Identifier: ISC
// boundrun: sets the ten resource limits of the table below from a directory
// of small files (N, N.hard, N.soft for each limit name N), then replaces
// itself with the command. A limit none of whose files exists gets an
// unlimited hard limit (1048576 for "nofile", failure ignored).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string_view>

#include "programs/boundrun/limit_value.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"boundrun: ", 255, 255};

namespace {

using quarnkit::die_on_error;
using quarnkit::write_str;
using quarnkit::boundrun::kUnlimited;
using quarnkit::boundrun::LimitPair;

constexpr quarnkit::ProgramTexts kTexts{
    "boundrun", "executes programs with resource limits", {"Usage:  ", " <ulimit-cfgdir> <cmd> <argv>*\n\n"}};

struct LimitRow {
  std::string_view name;  // the file name, and the name in "Invalid limit" reports
  __rlimit_resource_t resource;
};

// Read and set in this order; no other resource is touched.
constexpr LimitRow kLimits[] = {
    {"core", RLIMIT_CORE},       {"cpu", RLIMIT_CPU},       {"data", RLIMIT_DATA},
    {"fsize", RLIMIT_FSIZE},     {"locks", RLIMIT_LOCKS},   {"memlock", RLIMIT_MEMLOCK},
    {"nofile", RLIMIT_NOFILE},   {"nproc", RLIMIT_NPROC},   {"rss", RLIMIT_RSS},
    {"stack", RLIMIT_STACK},
};

// The unconfigured "nofile" hard limit: the kernel refuses an unlimited one
// (it caps "nofile" at its nr_open), so a fixed large value stands in.
constexpr rlim_t kUnconfiguredNofileHard = 0x100000;

// A soft value of 2^63 - 1 is how some systems show "unlimited"; it is read
// as unlimited so that it is neither kept as a finite limit nor clamped.
constexpr rlim_t kUnlimitedAlias = 0x7fffffffffffffff;

enum Half : unsigned { kBoth, kHardOnly, kSoftOnly };

struct LimitFile {
  std::string_view suffix;
  Half sets;
};

// Later files override earlier ones for the half they set.
constexpr LimitFile kLimitFiles[] = {
    {"", kBoth},
    {".hard", kHardOnly},
    {".soft", kSoftOnly},
};

constexpr std::string_view kBadCount = "Bad parameter count; use '--help' for more information.\n";

[[noreturn]] void invalid_limit(std::string_view name) {
  write_str(2, "Invalid limit in '");
  write_str(2, name);
  write_str(2, "'\n");
  _exit(quarnkit::kProgram.fatal_status);
}

// One read of at most 127 bytes; no second read however short the first.
std::uint64_t read_limit_value(int fd, std::string_view name) {
  char buffer[quarnkit::boundrun::kValueBytes + 1];
  ssize_t count = read(fd, buffer, quarnkit::boundrun::kValueBytes);
  die_on_error(count == -1, "read()");
  std::uint64_t value = 0;
  if (quarnkit::boundrun::parse_limit_value(std::string_view(buffer, static_cast<std::size_t>(count)), &value) == -1) {
    invalid_limit(name);
  }
  return value;
}

// The limit files present in the configuration directory, one bit per row of
// kLimits times kLimitFiles.
using FileSet = std::uint32_t;
static_assert(std::size(kLimits) * std::size(kLimitFiles) <= 32, "one bit per limit file");
constexpr FileSet kEveryFile = ~FileSet{0};

constexpr FileSet file_bit(std::size_t limit, std::size_t file) {
  return FileSet{1} << (limit * std::size(kLimitFiles) + file);
}

FileSet bit_of_name(std::string_view name) {
  for (std::size_t limit = 0; limit < std::size(kLimits); ++limit) {
    if (!name.starts_with(kLimits[limit].name)) continue;
    std::string_view suffix = name;
    suffix.remove_prefix(kLimits[limit].name.size());
    for (std::size_t file = 0; file < std::size(kLimitFiles); ++file) {
      if (suffix == kLimitFiles[file].suffix) return file_bit(limit, file);
    }
  }
  return 0;
}

// One listing of the configuration directory (the working directory now)
// tells which of the thirty files exist, where opening each by name would
// mostly ask for files that are not there. A directory that cannot be listed
// (searchable but not readable) gives every file, so each is then tried by
// name; a listed file is still opened and may still count as absent.
FileSet list_limit_files() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return kEveryFile;
  FileSet present = 0;
  alignas(dirent64) char entries[4096];
  ssize_t count;
  while ((count = getdents64(fd, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      present |= bit_of_name(entry->d_name);
      at += entry->d_reclen;
    }
  }
  close(fd);  // only read from; nothing to lose
  return count == 0 ? present : kEveryFile;
}

// Applies the files of limit `index` present in `present` (relative to the
// configuration directory, the working directory now) to `pair`; false when
// none of them opened.
bool apply_limit_files(std::size_t index, FileSet present, LimitPair& pair) {
  const LimitRow& limit = kLimits[index];
  // The longest name, "memlock", with ".hard" and the terminator.
  char path[16];
  limit.name.copy(path, limit.name.size());
  bool found = false;
  for (std::size_t index_of_file = 0; index_of_file < std::size(kLimitFiles); ++index_of_file) {
    if ((present & file_bit(index, index_of_file)) == 0) continue;
    const LimitFile& file = kLimitFiles[index_of_file];
    std::size_t length = limit.name.size();
    length += file.suffix.copy(path + length, file.suffix.size());
    path[length] = '\0';
    int fd = open(path, O_RDONLY);
    if (fd == -1) continue;  // absent, whatever the reason
    std::uint64_t value = read_limit_value(fd, limit.name);
    die_on_error(close(fd) == -1, "close()");
    if (file.sets != kSoftOnly) pair.hard = value;
    if (file.sets != kHardOnly) pair.soft = value;
    found = true;
  }
  return found;
}

// Sets `wanted` unless it is what the process has already: a limit that
// stays as it is needs no call (the chain runs at every guest start, and most
// limits of a guest stay as they are).
int change_limit(const LimitRow& limit, const rlimit& current, const rlimit& wanted) {
  if (wanted.rlim_cur == current.rlim_cur && wanted.rlim_max == current.rlim_max) return 0;
  return setrlimit(limit.resource, &wanted);
}

// `present`: the limit files of the configuration directory, or none when
// the directory could not be entered.
void set_limit(std::size_t index, FileSet present) {
  const LimitRow& limit = kLimits[index];
  rlimit current;
  die_on_error(getrlimit(limit.resource, &current) == -1, "getrlimit()");
  LimitPair pair{current.rlim_cur, current.rlim_max};
  if (pair.soft == kUnlimitedAlias) pair.soft = kUnlimited;

  if (apply_limit_files(index, present, pair)) {
    pair = quarnkit::boundrun::clamp_soft_to_hard(pair);
    die_on_error(change_limit(limit, current, rlimit{pair.soft, pair.hard}) == -1, "setrlimit()");
    return;
  }
  // Unconfigured: the soft limit stays, the hard one is opened up.
  bool nofile = limit.resource == RLIMIT_NOFILE;
  int result = change_limit(limit, current, rlimit{pair.soft, nofile ? kUnconfiguredNofileHard : kUnlimited});
  if (!nofile) die_on_error(result == -1, "setrlimit()");
}

}  // namespace

int main(int argc, char* argv[]) {
  // First of all: a file opened later must not take a closed standard number.
  quarnkit::start_program_or_die();
  // The way back to the starting directory, taken before anything else so
  // that a relative command is found where the caller meant it.
  int start_fd = open(".", O_RDONLY);
  die_on_error(start_fd == -1, "open()");

  // The directory is always the first argument, even "--".
  quarnkit::leading_operand(argc, argv, quarnkit::LeadingArgument::help_when_sole, kTexts);
  if (argc < 3) {
    write_str(2, kBadCount);
    return quarnkit::kProgram.usage_status;
  }

  bool entered = chdir(argv[1]) == 0;  // a missing directory configures nothing
  FileSet present = entered ? list_limit_files() : 0;
  for (std::size_t index = 0; index < std::size(kLimits); ++index) set_limit(index, present);
  if (entered) die_on_error(fchdir(start_fd) == -1, "fchdir()");
  die_on_error(close(start_fd) == -1, "close()");

  execv(argv[2], argv + 2);
  quarnkit::die_with_report("execv()");
}
