// SPDX-License-Identifier: ISC
// unpackprobe's figure rows:
//   - one run of unpackprobe over the given files beside one run of
//     `file -b` over the same files, as time a file (target: at least ten
//     times faster);
//   - loading descriptions files of 10,000 and 100,000 lines (target: the
//     larger under 50 ms, and 10 times the lines in at most 11 times the
//     time).
// The compared runs alternate within each round, so machine noise falls on
// both alike; each row gives the medians of the rounds.
//
// Usage: unpackprobe_bench DESCRIPTIONS FILE...
// DESCRIPTIONS must mark no kind as chained: the figure compares probing
// alone, without decoding (bench/unpackprobe/figure.sh prepares both).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figure_row.h"
#include "programs/unpackprobe/descriptions.h"
#include "programs/unpackprobe/probe.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe_bench: ", 1, 1};

extern char** environ;

namespace up = quarnkit::unpackprobe;

namespace {

constexpr int kProbeRounds = 11;
constexpr int kLoadRounds = 21;
constexpr std::int64_t kFewLines = 10000;
constexpr std::int64_t kManyLines = 100000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "unpackprobe_bench: %s\n", what);
  std::exit(1);
}

std::string make_scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/unpackprobe-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
  return pattern;
}

void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd != -1 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd != -1) close(fd);
  if (!written) fail("cannot write a descriptions file");
}

// A descriptions file of `lines` lines: every type, offsets all over the
// head, a comment now and then.
void write_descriptions(const std::string& path, std::int64_t lines) {
  static constexpr const char* kTypes[] = {"string", "short", "leshort", "beshort", "long", "lelong", "belong"};
  std::string text;
  for (std::int64_t i = 0; i < lines; ++i) {
    if (i % 50 == 0) {
      text += "# group " + std::to_string(i / 50) + "\n";
      continue;
    }
    const char* type = kTypes[i % 7];
    std::string value = i % 7 == 0 ? "\\037\\213magic" + std::to_string(i) : "0x" + std::to_string(i % 65536);
    text += std::to_string(i % 4000) + "\t" + type + "\t" + value + "\tcommand number " + std::to_string(i) +
            " -dc\t0\n";
  }
  write_file(path, text);
}

double load_seconds(const std::string& path) {
  up::DescriptionList list;
  double start = bench::seconds_now();
  int loaded = up::load_descriptions(path.c_str(), list);
  double took = bench::seconds_now() - start;
  if (loaded != 0) fail("a descriptions file did not load");
  up::release_descriptions(list);
  return took;
}

// One run of a program over every file, its output to /dev/null.
double run_seconds(std::vector<std::string> argv, const std::vector<std::string>& files) {
  argv.insert(argv.end(), files.begin(), files.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double start = bench::seconds_now();
  pid_t pid;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) fail("cannot start a compared program");
  int status = 0;
  waitpid(pid, &status, 0);
  double took = bench::seconds_now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a compared program failed");
  return took;
}

// Every file is probed once in process: none may need the agent, and the
// count of recognised files shows that the mix is what it should be.
void check_files(const char* descriptions, const std::vector<std::string>& files) {
  up::DescriptionList list;
  if (up::load_descriptions(descriptions, list) != 0) fail("the descriptions did not load");
  int recognised = 0;
  for (const std::string& file : files) {
    up::ProbeResult result;
    up::probe_file(list, file.c_str(), result);
    if (result.first != nullptr && result.first->chained != 0) fail("the descriptions hold a chained kind");
    recognised += result.first != nullptr;
  }
  up::release_descriptions(list);
  std::fprintf(stderr, "unpackprobe_bench: %d of %zu files of a known kind\n", recognised, files.size());
}

void probe_rows(const char* descriptions, const std::vector<std::string>& files) {
  check_files(descriptions, files);
  std::vector<double> ours, theirs;
  for (int round = 0; round < kProbeRounds; ++round) {
    auto run_ours = [&] { ours.push_back(run_seconds({UNPACKPROBE_PROGRAM, "-d", descriptions}, files)); };
    auto run_theirs = [&] { theirs.push_back(run_seconds({"file", "-b"}, files)); };
    if (round % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }
  double per_file = 1e6 / static_cast<double>(files.size());
  bench::FigureRow row;
  row.figure = "unpackprobe: probe a file (" + std::to_string(files.size()) + " mixed files)";
  row.unit = "us";
  row.quarnkit = bench::median(ours) * per_file;
  row.peer = "file -b";
  row.peer_value = bench::median(theirs) * per_file;
  row.target = "<= 0.1";
  row.met = bench::verdict(row.ratio(), row.ratio() <= 0.1);
  bench::print_row(row);
}

void load_rows() {
  std::string scratch = make_scratch();
  std::string few = scratch + "/descriptions-10000";
  std::string many = scratch + "/descriptions-100000";
  write_descriptions(few, kFewLines);
  write_descriptions(many, kManyLines);
  std::vector<double> few_times, many_times;
  for (int round = 0; round < kLoadRounds; ++round) {
    if (round % 2 == 0) {
      few_times.push_back(load_seconds(few));
      many_times.push_back(load_seconds(many));
    } else {
      many_times.push_back(load_seconds(many));
      few_times.push_back(load_seconds(few));
    }
  }
  unlink(few.c_str());
  unlink(many.c_str());
  rmdir(scratch.c_str());

  bench::FigureRow absolute;
  absolute.figure = "unpackprobe: load 100,000 description lines";
  absolute.unit = "ms";
  absolute.quarnkit = bench::median(many_times) * 1e3;
  absolute.target = "< 50 ms";
  absolute.met = bench::verdict(absolute.quarnkit, absolute.quarnkit < 50);
  bench::print_row(absolute);

  bench::FigureRow linear;
  linear.figure = "unpackprobe: load 100,000 against 10,000 lines";
  linear.unit = "ms";
  linear.quarnkit = absolute.quarnkit;
  linear.peer = "load 10,000 lines";
  linear.peer_value = bench::median(few_times) * 1e3;
  linear.target = "<= 11";
  linear.met = bench::verdict(linear.ratio(), linear.ratio() <= 11);
  bench::print_row(linear);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: unpackprobe_bench DESCRIPTIONS FILE...\n", stderr);
    return 2;
  }
  std::vector<std::string> files(argv + 2, argv + argc);
  probe_rows(argv[1], files);
  load_rows();
  return 0;
}
