// SPDX-License-Identifier: ISC
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quarnkit::testing {

// Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp fills in the X's in place and
// creates the directory, and a failure throws so that no test runs without its directory.
ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarnkit-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Removes everything below `path` and, with `keep_top` false, `path` too.
void remove_tree(const std::string& path, bool keep_top) {
  // Level 0 is `path` itself; skipping it lets clear keep the directory. FTW_DEPTH visits contents
  // before their directory, so rmdir finds it empty. FTW_PHYS removes symbolic links themselves
  // instead of following them out of the tree.
  auto remove_entry = [](const char* entry, const struct stat*, int type, FTW* at) {
    if (at->level == 0) return 0;
    return type == FTW_DP ? rmdir(entry) : unlink(entry);
  };
  nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
  if (!keep_top) rmdir(path.c_str());
}

}  // namespace

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

ScratchDir::~ScratchDir() { remove_tree(path_, false); }

void ScratchDir::clear() const { remove_tree(path_, true); }

void ScratchDir::make_dir(const std::string& relative, int mode) const {
  std::string full = path_;
  std::size_t start = 0;
  // Creates each component in turn: "a/b" makes path/a and then path/a/b. mkdir on a component
  // that already exists fails, and that failure is ignored.
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    full += "/" + relative.substr(start, slash - start);
    mkdir(full.c_str(), static_cast<mode_t>(mode));
    start = slash + 1;
  }
}

void ScratchDir::write_file(const std::string& relative, const std::string& content, int mode) const {
  std::size_t slash = relative.rfind('/');
  // Parent directories get make_dir's default mode 0755, whatever `mode` is.
  if (slash != std::string::npos) make_dir(relative.substr(0, slash));
  std::string full = path_ + "/" + relative;
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + full);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // open applies the umask and ignores `mode` for an existing file, so the mode is set again here.
  // For example, 0666 under umask 022 would otherwise stay 0644.
  fchmod(fd, static_cast<mode_t>(mode));
  close(fd);
}

std::string read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as "", the same as an empty file.
  if (fd < 0) return {};
  std::string content = read_to_end(fd);
  close(fd);
  return content;
}

std::string read_to_end(int fd) {
  std::string content;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  return content;
}

std::string ScratchDir::read_file(const std::string& relative) const { return read_whole_file(path_ + "/" + relative); }

}  // namespace quarnkit::testing
