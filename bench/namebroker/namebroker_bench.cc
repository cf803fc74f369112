// SPDX-License-Identifier: ISC
// namebroker's figure rows: what a client of the broker sees, the time of a
// lookup round trip over the pipe protocol (request on descriptor 0, answer
// from 1, ready mark from 3) for passwd files of 1,000, 10,000 and 100,000
// entries, beside a ping round trip to the same broker, which costs the
// same pipe traffic without a lookup (target: at most 1.5 times a ping).
// A lookup should cost about as much at every file size (target: 100,000
// against 1,000 entries within 20%, each counted in pings of its broker):
// the file is parsed once and indexed by name, and each request only
// checks that the file is unchanged.
//
// Each round runs a block of pings and a block of lookups on every broker,
// in an order that turns from round to round; the rows give the medians of
// the rounds. A further row, for information, shows what the check that
// the file is unchanged costs: one stat of the file, which is most of what
// a lookup adds to a ping (timed here in the driver, outside the broker's
// changed root and the simulator's system-call filter).
//
// Further rows show what an account file at the size limit costs: passwd
// and group files of 64 MiB made of the shortest lines their formats allow
// ("a::0:0:::", "a::0:"), the worst case for the broker's memory, with the
// time of the first lookup, which reads and indexes the file (target: well
// under a second), and how far the broker's peak of virtual memory grew with
// it, in file sizes (target: at most 3). A group file of 64 MiB of distinct
// three-byte names, the most names a file can hold, is shown beside them:
// its memory against the same target, its time for information (every name
// takes a slot of its own, far from the last one, where the shortest lines
// repeat one name).
//
// The broker runs under ctxsim (it enters a context at start) and changes
// its root, so the benchmark needs root.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/figure_row.h"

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

// A guest root whose passwd and group files are as given.
std::string guest_root_with(const std::string& passwd, const std::string& group) {
  std::string root = make_scratch();
  mkdir((root + "/etc").c_str(), 0755);
  write_file(root + "/etc/passwd", passwd);
  write_file(root + "/etc/group", group);
  return root;
}

// A guest root whose passwd file has `entries` users, user<k> with id 10000+k.
std::string guest_root(long entries) {
  std::string passwd;
  for (long k = 0; k < entries; ++k)
    passwd += user_name(k) + ":x:" + std::to_string(10000 + k) + ":100:User " + std::to_string(k) +
              ":/home/" + user_name(k) + ":/bin/sh\n";
  return guest_root_with(passwd, "users:x:100:\n");
}

constexpr std::size_t kFileLimit = std::size_t{64} << 20;

// `line` as often as it fits in the size limit with `last` after it.
std::string file_at_the_limit(const std::string& line, const std::string& last) {
  std::string text;
  text.reserve(kFileLimit);
  while (text.size() + line.size() + last.size() <= kFileLimit) text += line;
  return text + last;
}

// Group lines of distinct three-byte names, as many as fit in the limit.
std::string distinct_names_at_the_limit() {
  std::string text;
  text.reserve(kFileLimit);
  constexpr unsigned kLetters = 190;  // bytes 0x3b to 0xf8: no colon, no line feed, no "#"
  for (unsigned k = 0; text.size() + 9 <= kFileLimit && k < kLetters * kLetters * kLetters; ++k) {
    text += static_cast<char>(0x3b + k % kLetters);
    text += static_cast<char>(0x3b + k / kLetters % kLetters);
    text += static_cast<char>(0x3b + k / kLetters / kLetters);
    text += "::0:\n";
  }
  return text + "z::8:\n";
}

void remove_root(const std::string& root) {
  nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int type, FTW*) { return type == FTW_DP ? rmdir(path) : unlink(path); },
      16, FTW_DEPTH | FTW_PHYS);
}

void read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, into, size);
    if (n <= 0) {
      std::fprintf(stderr, "namebroker_bench: the broker stopped answering\n");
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

// The process whose parent is `parent` (the broker that ctxsim started),
// or -1.
pid_t child_of(pid_t parent) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = proc ? readdir(proc.get()) : nullptr) {
    std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* stat_file = std::fopen(stat_path.c_str(), "r");
    if (stat_file == nullptr) continue;
    int pid = 0, ppid = 0;
    // pid (comm) state ppid: the command name holds no blank here.
    int got = std::fscanf(stat_file, "%d %*s %*c %d", &pid, &ppid);
    std::fclose(stat_file);
    if (got == 2 && ppid == parent) return pid;
  }
  return -1;
}

// VmPeak of /proc/<pid>/status in KiB, or -1.
long long vm_peak_kib(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmPeak:", 7) == 0) kib = std::strtoll(line + 7, nullptr, 10);
  std::fclose(status);
  return kib;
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

  pid_t pid() const { return pid_; }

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

std::string lookup_request(char command, const std::string& name) {
  auto length = static_cast<std::uint32_t>(name.size());
  std::string request(1, command);
  request.append(reinterpret_cast<const char*>(&length), sizeof length);
  return request + name;
}

constexpr int kRounds = 151;
constexpr int kTripsABlock = 300;

// One broker with its file and the lookups it answers: names spread over
// the whole file, the same sequence at every size.
struct Subject {
  long entries = 0;
  std::string root;
  std::unique_ptr<Broker> broker;
  std::vector<std::string> requests;
  std::vector<std::uint32_t> ids;
  std::size_t next = 0;
  std::vector<double> lookup_us;
  std::vector<double> ping_us;
  std::vector<double> stat_us;

  void lookup() {
    char answer[5];
    broker->round_trip(requests[next], answer, sizeof answer);
    std::uint32_t id;
    std::memcpy(&id, answer + 1, sizeof id);
    if (answer[0] != 1 || id != ids[next]) {
      std::fprintf(stderr, "namebroker_bench: wrong answer to a lookup\n");
      std::exit(1);
    }
    next = (next + 1) % requests.size();
  }

  void ping() {
    char answer;
    broker->round_trip(".", &answer, 1);
    if (answer != '.') {
      std::fprintf(stderr, "namebroker_bench: wrong answer to a ping\n");
      std::exit(1);
    }
  }
};

// Microseconds a round trip over one block.
template <typename Trip>
double block_us(Trip trip) {
  double start = bench::seconds_now();
  for (int i = 0; i < kTripsABlock; ++i) trip();
  return (bench::seconds_now() - start) * 1e6 / kTripsABlock;
}

}  // namespace

int main() {
  std::vector<Subject> subjects;
  for (long entries : {1000L, 10000L, 100000L}) {
    Subject subject;
    subject.entries = entries;
    subject.root = guest_root(entries);
    for (long i = 0; i < 4096; ++i) {
      long k = (i * 7919) % entries;
      subject.requests.push_back(lookup_request('P', user_name(k)));
      subject.ids.push_back(static_cast<std::uint32_t>(10000 + k));
    }
    subjects.push_back(std::move(subject));
  }
  // The files are left alone long enough that the broker trusts their
  // times: a file changed within the last moments is read again on every
  // request.
  sleep(3);
  for (Subject& subject : subjects) {
    subject.broker = std::make_unique<Broker>(subject.root);
    subject.lookup();  // the file is read at the first lookup
  }

  // Blocks: the ping, the lookups and the stat of every broker's file,
  // their order turning.
  const std::size_t blocks = 3 * subjects.size();
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t b = 0; b < blocks; ++b) {
      std::size_t block = (b + static_cast<std::size_t>(round)) % blocks;
      Subject& subject = subjects[block / 3];
      if (block % 3 == 0) {
        subject.ping_us.push_back(block_us([&subject] { subject.ping(); }));
      } else if (block % 3 == 1) {
        subject.lookup_us.push_back(block_us([&subject] { subject.lookup(); }));
      } else {
        const std::string passwd = subject.root + "/etc/passwd";
        subject.stat_us.push_back(block_us([&passwd] {
          struct stat status;
          if (stat(passwd.c_str(), &status) != 0) std::exit(1);
        }));
      }
    }
  }

  for (Subject& subject : subjects) {
    bench::FigureRow row;
    row.figure = bench::joined("namebroker: lookup, ", bench::with_thousands(subject.entries), "-entry passwd");
    row.unit = "us";
    row.quarnkit = bench::median(subject.lookup_us);
    row.peer = "ping \".\" (same broker)";
    row.peer_value = bench::median(subject.ping_us);
    row.target = "<= 1.5";
    row.met = bench::verdict(row.ratio(), row.ratio() <= 1.5);
    bench::print_row(row);
  }
  // Sizes are compared in pings of their own broker: each broker is a
  // process of its own, and on a busy machine one of them may be placed
  // worse than another for a whole run, which would show in its pings and
  // lookups alike.
  auto in_pings = [](const Subject& subject) {
    return bench::median(subject.lookup_us) / bench::median(subject.ping_us);
  };
  bench::FigureRow sizes;
  sizes.figure = "namebroker: lookup in pings, 100,000 against 1,000 entries";
  sizes.unit = "pings";
  sizes.quarnkit = in_pings(subjects.back());
  sizes.peer = "lookup in pings, 1,000 entries";
  sizes.peer_value = in_pings(subjects.front());
  sizes.target = "0.8 to 1.2 (within 20%)";
  sizes.met = bench::verdict(sizes.ratio(), sizes.ratio() >= 0.8 && sizes.ratio() <= 1.2);
  bench::print_row(sizes);

  Subject& middle = subjects[1];
  bench::FigureRow check;
  check.figure = "namebroker: its freshness check, one stat of the 10,000-entry file (information)";
  check.unit = "us";
  check.quarnkit = bench::median(middle.stat_us);
  check.peer = "ping \".\" (same broker)";
  check.peer_value = bench::median(middle.ping_us);
  bench::print_row(check);

  for (Subject& subject : subjects) {
    subject.broker.reset();
    remove_root(subject.root);
  }

  // ---- Files at the size limit ------------------------------------------
  struct LimitCase {
    const char* what;
    std::string passwd;
    std::string group;
    char command;  // the lookup that reads the big file
    std::uint32_t last_id;  // of "z", its last name
    bool time_has_target;
  };
  const LimitCase limit_cases[] = {
      {"64 MiB passwd of 'a::0:0:::' lines", file_at_the_limit("a::0:0:::\n", "z::7:0:::\n"), "users:x:100:\n", 'P',
       7, true},
      {"64 MiB group of 'a::0:' lines", "root:x:0:0:::\n", file_at_the_limit("a::0:\n", "z::8:\n"), 'G', 8, true},
      {"64 MiB group of distinct 3-byte names", "root:x:0:0:::\n", distinct_names_at_the_limit(), 'G', 8, false},
  };
  constexpr int kLimitRounds = 5;
  for (const LimitCase& c : limit_cases) {
    std::string root = guest_root_with(c.passwd, c.group);
    const double file_size = static_cast<double>(c.command == 'P' ? c.passwd.size() : c.group.size());
    sleep(3);  // as above: files the broker trusts
    std::vector<double> first_ms;
    std::vector<double> grown;
    for (int round = 0; round < kLimitRounds; ++round) {
      Broker broker(root);
      pid_t served_by = child_of(broker.pid());
      long long before = vm_peak_kib(served_by);
      char answer[5];
      double start = bench::seconds_now();
      broker.round_trip(lookup_request(c.command, "z"), answer, sizeof answer);
      first_ms.push_back((bench::seconds_now() - start) * 1e3);
      long long after = vm_peak_kib(served_by);
      std::uint32_t id;
      std::memcpy(&id, answer + 1, sizeof id);
      if (answer[0] != 1 || id != c.last_id || before < 0 || after < 0) {
        std::fprintf(stderr, "namebroker_bench: wrong answer or no broker for %s\n", c.what);
        std::exit(1);
      }
      grown.push_back(static_cast<double>(after - before) * 1024 / file_size);
    }
    remove_root(root);

    bench::FigureRow time;
    time.figure = bench::joined("namebroker: first lookup, ", c.what, c.time_has_target ? "" : " (information)");
    time.unit = "ms";
    time.quarnkit = bench::median(first_ms);
    if (c.time_has_target) {
      time.target = "< 500 (well under a second)";
      time.met = bench::verdict(time.quarnkit, time.quarnkit < 500);
    }
    bench::print_row(time);
    bench::FigureRow memory;
    memory.figure = bench::joined("namebroker: peak memory grown by the first lookup, in file sizes, ", c.what);
    memory.unit = "x";
    memory.quarnkit = bench::median(grown);
    memory.target = "<= 3";
    memory.met = bench::verdict(memory.quarnkit, memory.quarnkit <= 3);
    bench::print_row(memory);
  }
  return 0;
}
