// unpackprobe's speed:
//   - loading descriptions files of growing size (linear, 100,000 lines
//     well under 50 ms);
//   - probing 1,000 mixed files of unchained kinds, in process and as one
//     run of the program, side by side with `file -b` on the same files
//     (skipped when `file` is not installed; bench/unpackprobe/compare.sh
//     installs it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "programs/unpackprobe/descriptions.h"
#include "programs/unpackprobe/probe.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255};

extern char** environ;

namespace {

constexpr int kMixedFiles = 1000;

void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

// A scratch directory for the whole run, removed at exit.
const std::string& work_dir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/unpackprobe-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::atexit([] {
      nftw(work_dir().c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
           FTW_DEPTH | FTW_PHYS);
    });
    return pattern;
  }();
  return dir;
}

// A descriptions file of `lines` lines: every type, offsets all over the
// head, a comment now and then.
std::string descriptions_file(std::int64_t lines) {
  std::string path = work_dir() + "/descriptions-" + std::to_string(lines);
  if (access(path.c_str(), F_OK) == 0) return path;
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
            " -dc\t" + std::to_string(i % 2) + "\n";
  }
  write_file(path, text);
  return path;
}

void BM_LoadDescriptions(benchmark::State& state) {
  std::string path = descriptions_file(state.range(0));
  for (auto _ : state) {
    unpackprobe::DescriptionList list;
    if (unpackprobe::load_descriptions(path.c_str(), list) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(list.first);
    state.PauseTiming();
    unpackprobe::release_descriptions(list);
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.counters["per_line"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadDescriptions)
    ->RangeMultiplier(2)
    ->Range(12500, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

// 1,000 files of kinds that need no agent: archives the sample descriptions
// know, text, random data, short files, files beyond the head's size.
const std::vector<std::string>& mixed_files() {
  static std::vector<std::string> files = [] {
    std::vector<std::string> paths;
    std::mt19937 random(6);
    auto noise = [&random](std::size_t size) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xff);
      return bytes;
    };
    std::string dir = work_dir() + "/mixed";
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < kMixedFiles; ++i) {
      std::string content;
      switch (i % 8) {
        case 0: {  // a ustar archive
          content = std::string(10240, '\0');
          content.replace(0, 9, "file.txt\0", 9);
          content.replace(257, 8, "ustar\0" "00", 8);
          break;
        }
        case 1:
          content = "PK\003\004" + noise(3000);
          break;
        case 2:
          content = "070701" + std::string(104, '0') + "file\0\0" + noise(500);
          break;
        case 3:
          content = "7z\274\257\047\034" + noise(2000);
          break;
        case 4:
          for (int line = 0; line < 100; ++line) content += "Plain text line " + std::to_string(line) + "\n";
          break;
        case 5:
          content = noise(6000);
          break;
        case 6:
          content = "short" + std::to_string(i);
          break;
        default:
          content = "#!/bin/sh\necho " + std::to_string(i) + "\n" + std::string(9000, '#');
          break;
      }
      paths.push_back(dir + "/f" + std::to_string(i));
      write_file(paths.back(), content);
    }
    return paths;
  }();
  return files;
}

// Wall-clock time a file (the benchmarks measure real time).
void set_per_file_counter(benchmark::State& state) {
  state.counters["per_file"] =
      benchmark::Counter(kMixedFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProbeInProcess(benchmark::State& state) {
  unpackprobe::DescriptionList list;
  unpackprobe::load_descriptions(UNPACKPROBE_SAMPLE_DESCRIPTIONS, list);
  const std::vector<std::string>& files = mixed_files();
  for (auto _ : state) {
    for (const std::string& file : files) {
      unpackprobe::ProbeResult result;
      unpackprobe::probe_file(list, file.c_str(), result);
      if (result.first != nullptr && result.first->chained != 0) state.SkipWithError("a chained kind");
      benchmark::DoNotOptimize(result.first);
    }
  }
  set_per_file_counter(state);
  unpackprobe::release_descriptions(list);
}
BENCHMARK(BM_ProbeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of `program` over every mixed file, output to /dev/null.
bool run_over_mixed_files(std::vector<std::string> argv) {
  for (const std::string& file : mixed_files()) argv.push_back(file);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_UnpackprobeProgram(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_over_mixed_files({UNPACKPROBE_PROGRAM, "-d", UNPACKPROBE_SAMPLE_DESCRIPTIONS})) {
      state.SkipWithError("unpackprobe failed");
      break;
    }
  }
  set_per_file_counter(state);
}
BENCHMARK(BM_UnpackprobeProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileCommand(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_over_mixed_files({"file", "-b"})) {
      state.SkipWithError("`file -b` is not installed (bench/unpackprobe/compare.sh installs it)");
      break;
    }
  }
  set_per_file_counter(state);
}
BENCHMARK(BM_FileCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
