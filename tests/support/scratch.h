// SPDX-License-Identifier: ISC
// A scratch directory for one test, removed with everything in it when the
// test ends.
#pragma once

#include <string>

namespace quarnkit::testing {

// The whole content of a file; "" when it cannot be read.
std::string read_whole_file(const std::string& path);
// Everything read from `fd` until its end of file (or a failing read).
std::string read_to_end(int fd);
// Whether a path names an entry, symbolic links not followed.
bool exists(const std::string& path);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Creates the file (and its parent directories) holding `content`.
  void write_file(const std::string& relative, const std::string& content, int mode = 0644) const;
  std::string read_file(const std::string& relative) const;
  void make_dir(const std::string& relative, int mode = 0755) const;
  // Removes everything inside, keeping the directory itself.
  void clear() const;

 private:
  std::string path_;
};

}  // namespace quarnkit::testing
