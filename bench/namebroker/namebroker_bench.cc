// What a client of the broker sees: lookups a second over the pipe protocol
// (request on descriptor 0, answer from 1, ready mark from 3), for passwd
// files of 1,000, 10,000 and 100,000 entries, beside a ping round trip that
// costs the same pipe traffic without a lookup. A lookup should cost about
// as much at every file size: the file is parsed once and indexed by name,
// and each request only checks that the file is unchanged.
//
// The broker runs under ctxsim (it enters a context at start) and changes
// its root, so the benchmark needs root.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string make_scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/namebroker-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  chmod(pattern.c_str(), 0755);
  return pattern;
}

void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

std::string user_name(long k) { return "user" + std::to_string(k); }

// A guest root whose passwd file has `entries` users, user<k> with id 10000+k.
std::string guest_root(long entries) {
  std::string root = make_scratch();
  mkdir((root + "/etc").c_str(), 0755);
  std::string passwd;
  for (long k = 0; k < entries; ++k)
    passwd += user_name(k) + ":x:" + std::to_string(10000 + k) + ":100:User " + std::to_string(k) +
              ":/home/" + user_name(k) + ":/bin/sh\n";
  write_file(root + "/etc/passwd", passwd);
  write_file(root + "/etc/group", "users:x:100:\n");
  return root;
}

std::map<long, std::string> g_roots;

// The roots are made once, then left alone long enough that the broker
// trusts the files' times (a file changed within the last moments is read
// again on every request).
const std::map<long, std::string>& roots() {
  if (g_roots.empty()) {
    for (long entries : {1000L, 10000L, 100000L}) g_roots[entries] = guest_root(entries);
    sleep(3);
  }
  return g_roots;
}

void remove_roots() {
  for (const auto& [entries, root] : g_roots)
    nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int type, FTW*) {
          return type == FTW_DP ? rmdir(path) : unlink(path);
        },
        16, FTW_DEPTH | FTW_PHYS);
}

void read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, into, size);
    if (n <= 0) {
      std::fprintf(stderr, "the broker stopped answering\n");
      std::exit(1);
    }
    into += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_exactly(int fd, const std::string& bytes) {
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("write");
    std::exit(1);
  }
}

class Broker {
 public:
  explicit Broker(const std::string& root) {
    int in[2], out[2], marks[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(marks, O_CLOEXEC) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      int wanted[][2] = {{in[0], 0}, {out[1], 1}, {marks[1], 3}};
      for (auto& pair : wanted) pair[0] = fcntl(pair[0], F_DUPFD_CLOEXEC, 100);
      for (auto& pair : wanted) dup2(pair[0], pair[1]);
      execl(CTXSIM_PROGRAM, "ctxsim", "--", NAMEBROKER_PROGRAM, "-r", root.c_str(), "-n",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(marks[1]);
    requests_ = in[1];
    answers_ = out[0];
    marks_ = marks[0];
    char mark;
    read_exactly(marks_, &mark, 1);
  }
  ~Broker() {
    write_exactly(requests_, "Q");
    close(requests_);
    close(answers_);
    close(marks_);
    waitpid(pid_, nullptr, 0);
  }

  // One request, the ready mark that follows its handling, and its answer
  // of `size` bytes, which was written before the mark: the client waits
  // once per request, as a client of the protocol may.
  void round_trip(const std::string& request, char* answer, std::size_t size) {
    write_exactly(requests_, request);
    char mark;
    read_exactly(marks_, &mark, 1);
    read_exactly(answers_, answer, size);
  }

 private:
  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  int marks_ = -1;
};

std::string user_request(const std::string& name) {
  auto length = static_cast<std::uint32_t>(name.size());
  std::string request = "P";
  request.append(reinterpret_cast<const char*>(&length), sizeof length);
  return request + name;
}

void BM_Lookup(benchmark::State& state) {
  const long entries = state.range(0);
  Broker broker(roots().at(entries));
  // Names spread over the whole file, the same sequence at every size.
  std::vector<std::string> requests;
  std::vector<std::uint32_t> ids;
  for (long i = 0; i < 4096; ++i) {
    long k = (i * 7919) % entries;
    requests.push_back(user_request(user_name(k)));
    ids.push_back(static_cast<std::uint32_t>(10000 + k));
  }
  std::size_t next = 0;
  char answer[5];
  for (auto _ : state) {
    broker.round_trip(requests[next], answer, sizeof answer);
    std::uint32_t id;
    std::memcpy(&id, answer + 1, sizeof id);
    if (answer[0] != 1 || id != ids[next]) {
      state.SkipWithError("wrong answer");
      break;
    }
    next = (next + 1) % requests.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

void BM_Ping(benchmark::State& state) {
  Broker broker(roots().at(10000));
  char answer;
  for (auto _ : state) broker.round_trip(".", &answer, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_roots();
  return 0;
}
