// SPDX-License-Identifier: ISC
// discsheet's figure rows: converting a track database of many discs costs
// less than twice, a disc, what merely creating its file costs (target:
// ratio under 2), and takes time in proportion to its size (target: 100,000
// discs in at most 11 times the time of 10,000).
//
// For 10,000 and 100,000 discs it writes a database of distinct discs,
// runs discsheet on it into an empty directory, and creates the same number
// of files of the same names and sizes with open/write/close into another
// empty directory (the baseline: a plain C loop in this process). Each
// round runs both at both sizes, the order turning from round to round;
// the rows give the medians of the rounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/figure_row.h"

namespace {

std::string make_scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/discsheet-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void remove_tree(const std::string& dir) {
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(listing);
  }
  rmdir(dir.c_str());
}

// Disc k of a database: 1 to 12 tracks with titles, and a length that
// gives every disc its own id (the length and track count fill the low 24
// bits of the id).
std::string database(int discs) {
  std::string text;
  for (int k = 0; k < discs; ++k) {
    int tracks = 1 + k % 12;
    int seconds = 2 + 600 + k / 12;
    text += bench::joined("tracks ", std::to_string(tracks));
    for (int t = 0; t < tracks; ++t) text += bench::joined(" ", std::to_string(150 + t * 3000));
    text += bench::joined(" ", std::to_string(seconds), "\n");
    text += bench::joined("artist Artist number ", std::to_string(k), "\n");
    text += bench::joined("cdname The album called ", std::to_string(k), "\n");
    for (int t = 0; t < tracks; ++t)
      text += bench::joined("track Song ", std::to_string(t), " of album ", std::to_string(k), "\n");
    text += "\n";
  }
  return text;
}

double run_discsheet(const std::string& out_dir, const std::string& input) {
  double start = bench::seconds_now();
  pid_t child = fork();
  if (child == 0) {
    const char* argv[] = {"discsheet", "-d", out_dir.c_str(), input.c_str(), nullptr};
    execv(DISCSHEET_PROGRAM, const_cast<char**>(argv));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  double seconds = bench::seconds_now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "discsheet_bench: discsheet failed\n");
    std::exit(1);
  }
  return seconds;
}

std::vector<std::pair<std::string, off_t>> files_of(const std::string& dir) {
  std::vector<std::pair<std::string, off_t>> files;
  DIR* listing = opendir(dir.c_str());
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    struct stat st;
    if (name == "." || name == ".." || stat((dir + "/" + name).c_str(), &st) != 0) continue;
    files.emplace_back(name, st.st_size);
  }
  closedir(listing);
  return files;
}

double create_files(const std::string& dir, const std::vector<std::pair<std::string, off_t>>& files) {
  static const std::string content(1 << 16, 'x');
  std::string path = dir + "/";
  const std::size_t base = path.size();
  double start = bench::seconds_now();
  for (const auto& [name, size] : files) {
    path.resize(base);
    path += name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, content.data(), static_cast<std::size_t>(size)) != size || close(fd) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  return bench::seconds_now() - start;
}

constexpr int kRounds = 5;

// One size of database, its input file and the times of its rounds.
struct Size {
  int discs = 0;
  std::string input;
  std::vector<std::pair<std::string, off_t>> files;  // what discsheet writes
  std::vector<double> convert_seconds;
  std::vector<double> create_seconds;
};

void write_input(Size& size, const std::string& scratch) {
  size.input = scratch + "/input-" + std::to_string(size.discs) + ".platterkitdb";
  std::string text = database(size.discs);
  std::FILE* f = std::fopen(size.input.c_str(), "w");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(size.input.c_str());
    std::exit(1);
  }
}

// Runs discsheet into a new directory, which it removes again; the first
// run also notes the files it wrote, for the baseline to create.
void convert_round(Size& size, const std::string& scratch) {
  std::string out = scratch + "/out";
  mkdir(out.c_str(), 0755);
  size.convert_seconds.push_back(run_discsheet(out, size.input));
  if (size.files.empty()) {
    size.files = files_of(out);
    if (static_cast<int>(size.files.size()) != size.discs) {
      std::fprintf(stderr, "discsheet_bench: expected %d files, got %zu\n", size.discs, size.files.size());
      std::exit(1);
    }
  }
  remove_tree(out);
}

void create_round(Size& size, const std::string& scratch) {
  std::string plain = scratch + "/plain";
  mkdir(plain.c_str(), 0755);
  size.create_seconds.push_back(create_files(plain, size.files));
  remove_tree(plain);
}

}  // namespace

int main() {
  std::string scratch = make_scratch();
  std::vector<Size> sizes(2);
  sizes[0].discs = 10000;
  sizes[1].discs = 100000;
  for (Size& size : sizes) {
    write_input(size, scratch);
    convert_round(size, scratch);  // a first run, untimed in the rows, that lists the files
    size.convert_seconds.clear();
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Size& size : sizes) {
      if (round % 2 == 0) {
        convert_round(size, scratch);
        create_round(size, scratch);
      } else {
        create_round(size, scratch);
        convert_round(size, scratch);
      }
    }
  }
  for (Size& size : sizes) unlink(size.input.c_str());
  remove_tree(scratch);

  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    bench::FigureRow row;
    row.figure = bench::joined("discsheet: convert a disc (", bench::with_thousands(it->discs), " discs)");
    row.unit = "us";
    row.quarnkit = bench::median(it->convert_seconds) / it->discs * 1e6;
    row.peer = "create its file (C loop)";
    row.peer_value = bench::median(it->create_seconds) / it->discs * 1e6;
    row.target = "< 2";
    row.met = bench::verdict(row.ratio(), row.ratio() < 2);
    bench::print_row(row);
  }
  bench::FigureRow linear;
  linear.figure = "discsheet: convert 100,000 against 10,000 discs";
  linear.unit = "ms";
  linear.quarnkit = bench::median(sizes[1].convert_seconds) * 1e3;
  linear.peer = "convert 10,000 discs";
  linear.peer_value = bench::median(sizes[0].convert_seconds) * 1e3;
  linear.target = "<= 11";
  linear.met = bench::verdict(linear.ratio(), linear.ratio() <= 11);
  bench::print_row(linear);
  return 0;
}
