// SPDX-License-Identifier: ISC
// chain_driver: how long a command chain takes to run, measured by starting it
// thousands of times, the candidates interleaved so that whatever else the
// machine does falls on all of them alike.
//
//   chain_driver [--rounds R] [--runs N] [--warmup W]
//                --case NAME [--unlink PATH] COMMAND ARGS... [--then COMMAND ARGS...]
//                --case NAME ...
//
// The first case is the baseline (usually /bin/true alone). Every run is a
// posix_spawn (a vfork and exec underneath) and a wait4, timed around both;
// "--then" makes a case a sequence of commands run one after the other, timed
// as a whole; "--unlink PATH" removes PATH before each run of the case, outside
// the timed part (for links that refuse to overwrite what they create).
//
// Each round runs every case N times, one run of each case in turn (starting
// from a different case each time), and keeps each case's median. For every
// case the driver prints one JSON line with the median over the rounds of its
// round medians, of what it added to the baseline in the same round, and of
// its peak resident memory (wait4's ru_maxrss, which the kernel carries across
// exec, so it is the largest of the chain's links):
//
//   {"case":"dirhop","median_us":412.5,"added_us":118.2,"maxrss_kb":812,"runs":3000}
//
// Commands are run with an environment holding PATH only. A run that does not
// exit with 0 stops the driver with status 1: a failing chain would look fast.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Case {
  std::string name;
  std::vector<std::vector<char*>> commands;  // each null-terminated
  const char* unlink_path = nullptr;
  std::vector<double> round_medians;         // microseconds
  std::vector<double> round_added;           // microseconds over the baseline
  std::vector<long> maxrss_kb;
  std::vector<double> samples;               // this round's run times
  long runs = 0;
};

char kPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";
char* kEnvironment[] = {kPath, nullptr};

[[noreturn]] void usage_error(const char* text) {
  std::fprintf(stderr, "chain_driver: %s\n", text);
  std::exit(2);
}

double now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long median(std::vector<long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// One run of a case: every command of it in turn. Returns the wall time in
// microseconds and the largest peak resident memory of its processes.
double run_case(Case& c, long& maxrss_kb) {
  if (c.unlink_path != nullptr) unlink(c.unlink_path);
  maxrss_kb = 0;
  double start = now_us();
  for (auto& argv : c.commands) {
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), kEnvironment);
    if (error != 0) {
      std::fprintf(stderr, "chain_driver: %s: cannot start %s: %s\n", c.name.c_str(), argv[0], std::strerror(error));
      std::exit(1);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) == -1) {
      if (errno != EINTR) {
        std::perror("chain_driver: wait4");
        std::exit(1);
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "chain_driver: %s: %s ended with status %d\n", c.name.c_str(), argv[0], status);
      std::exit(1);
    }
    maxrss_kb = std::max(maxrss_kb, usage.ru_maxrss);
  }
  return now_us() - start;
}

long parse_count(const char* text, const char* option) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) {
    std::fprintf(stderr, "chain_driver: %s wants a positive number, not '%s'\n", option, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char* argv[]) {
  long rounds = 10;
  long runs = 300;
  long warmup = 20;
  std::vector<Case> cases;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (cases.empty() && arg == "--rounds" && has_value) {
      rounds = parse_count(argv[++i], "--rounds");
    } else if (cases.empty() && arg == "--runs" && has_value) {
      runs = parse_count(argv[++i], "--runs");
    } else if (cases.empty() && arg == "--warmup" && has_value) {
      warmup = parse_count(argv[++i], "--warmup");
    } else if (arg == "--case" && has_value) {
      cases.push_back(Case{});
      cases.back().name = argv[++i];
      cases.back().commands.emplace_back();
    } else if (cases.empty()) {
      usage_error("usage: chain_driver [--rounds R] [--runs N] [--warmup W] --case NAME [--unlink PATH] COMMAND... [--then COMMAND...] ...");
    } else if (arg == "--unlink" && has_value && cases.back().commands.back().empty()) {
      cases.back().unlink_path = argv[++i];
    } else if (arg == "--then") {
      cases.back().commands.emplace_back();
    } else {
      cases.back().commands.back().push_back(argv[i]);
    }
  }
  if (cases.empty()) usage_error("no case given");
  for (auto& c : cases) {
    for (auto& command : c.commands) {
      if (command.empty()) usage_error(("case " + c.name + " has an empty command").c_str());
      command.push_back(nullptr);
    }
  }

  // SIGCHLD stays at its default; a stray SIGPIPE must not end the driver.
  signal(SIGPIPE, SIG_IGN);

  long ignored = 0;
  for (long i = 0; i < warmup; ++i) {
    for (auto& c : cases) run_case(c, ignored);
  }

  const std::size_t count = cases.size();
  for (long round = 0; round < rounds; ++round) {
    for (auto& c : cases) c.samples.clear();
    for (long i = 0; i < runs; ++i) {
      for (std::size_t k = 0; k < count; ++k) {
        Case& c = cases[(static_cast<std::size_t>(i) + k) % count];
        long maxrss = 0;
        c.samples.push_back(run_case(c, maxrss));
        c.maxrss_kb.push_back(maxrss);
        ++c.runs;
      }
    }
    double baseline = median(cases.front().samples);
    for (auto& c : cases) {
      double m = median(c.samples);
      c.round_medians.push_back(m);
      c.round_added.push_back(m - baseline);
    }
  }

  for (auto& c : cases) {
    std::printf("{\"case\":%s,\"median_us\":%.1f,\"added_us\":%.1f,\"maxrss_kb\":%ld,\"runs\":%ld}\n",
                json_string(c.name).c_str(), median(c.round_medians), median(c.round_added), median(c.maxrss_kb),
                c.runs);
  }
  return 0;
}
