// Converting a track database of many discs takes time in proportion to
// its size, and each disc costs less than twice what merely creating its
// file costs.
//
// For 25,000, 50,000 and 100,000 discs (or the count given) it writes a
// database of distinct discs, runs discsheet on it into an empty
// directory, and then creates the same number of files of the same names
// and sizes with open/write/close into another empty directory. The best
// of three rounds of each is shown per disc, with their ratio.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
    text += "tracks " + std::to_string(tracks);
    for (int t = 0; t < tracks; ++t) text += " " + std::to_string(150 + t * 3000);
    text += " " + std::to_string(seconds) + "\n";
    text += "artist Artist number " + std::to_string(k) + "\n";
    text += "cdname The album called " + std::to_string(k) + "\n";
    for (int t = 0; t < tracks; ++t) text += "track Song " + std::to_string(t) + " of album " + std::to_string(k) + "\n";
    text += "\n";
  }
  return text;
}

double run_discsheet(const std::string& out_dir, const std::string& input) {
  auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    const char* argv[] = {"discsheet", "-d", out_dir.c_str(), input.c_str(), nullptr};
    execv(DISCSHEET_PROGRAM, const_cast<char**>(argv));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "discsheet failed\n");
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
  auto start = Clock::now();
  for (const auto& [name, size] : files) {
    path.resize(base);
    path += name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, content.data(), static_cast<std::size_t>(size)) != size || close(fd) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {25000, 50000, 100000};
  if (argc > 1) counts = {std::atoi(argv[1])};
  std::string scratch = make_scratch();
  std::printf("%8s %12s %8s %14s %14s %6s\n", "discs", "input bytes", "files", "discsheet/disc",
              "create/file", "ratio");
  bool within_goal = true;
  for (int discs : counts) {
    std::string input = scratch + "/input.platterkitdb";
    std::string text = database(discs);
    if (FILE* f = std::fopen(input.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    double best_convert = 1e9, best_create = 1e9;
    std::vector<std::pair<std::string, off_t>> files;
    for (int round = 0; round < 3; ++round) {
      std::string out = scratch + "/out";
      mkdir(out.c_str(), 0755);
      best_convert = std::min(best_convert, run_discsheet(out, input));
      files = files_of(out);
      remove_tree(out);
      std::string plain = scratch + "/plain";
      mkdir(plain.c_str(), 0755);
      best_create = std::min(best_create, create_files(plain, files));
      remove_tree(plain);
    }
    if (static_cast<int>(files.size()) != discs) {
      std::fprintf(stderr, "expected %d files, got %zu\n", discs, files.size());
      return 1;
    }
    double ratio = best_convert / best_create;
    within_goal = within_goal && ratio < 2;
    std::printf("%8d %12zu %8zu %12.2fus %12.2fus %6.2f\n", discs, text.size(), files.size(),
                best_convert / discs * 1e6, best_create / discs * 1e6, ratio);
    unlink(input.c_str());
  }
  remove_tree(scratch);
  std::printf("goal: ratio under 2: %s\n", within_goal ? "met" : "NOT met");
  return within_goal ? 0 : 1;
}
