// SPDX-License-Identifier: ISC
// A test client for ctxsim: sends the context system call as the commands on
// its command line say and prints one line per call, so tests can check what
// the simulator answered. Not a suite program; built for the tests only.
//
//   ctxsim-probe STEP... where a STEP is one of
//     version | config | pid
//     name XID | info XID | task PID | wait XID
//     thread-task                     (task 0, asked from a second thread)
//     migrate XID | migrate-old XID
//     signal XID SELECTOR SIGNAL
//     map XID DEVICE TARGET FLAGS | unmap XID DEVICE TARGET FLAGS  ("-": null)
//     cflags XID VALUES MASK
//     raw COMMAND ID ADDRESS          (any record address, even a bad one;
//                                      "mapped": the start of the mapped file)
//     mapped FILE                     (maps FILE without touching it)
//     alarm-ms MS                     (SIGALRM after MS, interrupting a call)
//     catch SIGNAL                    (a handler that interrupts calls)
//     await-signal                    (until the caught signal has come)
//     sleep-ms MS
// Each call prints "<step> <result>" or "<step> -1 <ERRNO>", plus the
// record's contents where the kernel filled one in.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ctxsim/scenario.h"

namespace {

unsigned long long number(const char* text) { return std::strtoull(text, nullptr, 0); }

void* mapped_file = nullptr;

long context_call(std::uint32_t command, std::uint32_t id, void* record) {
  return syscall(ctxsim::kContextSyscall, command, id, record);
}

void print_result(const char* step, long result) {
  if (result == -1) {
    std::printf("%s -1 %s\n", step, ctxsim::errno_name(errno).c_str());
  } else {
    std::printf("%s %ld\n", step, result);
  }
}

void on_alarm(int) {}

volatile sig_atomic_t caught = 0;
void on_caught(int signal) { caught = signal; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int i = 1;
  auto need = [&](int count) {
    if (i + count > argc) {
      std::fprintf(stderr, "ctxsim-probe: %s needs %d arguments\n", argv[i - 1], count);
      std::exit(2);
    }
  };
  while (i < argc) {
    std::string step = argv[i++];
    if (step == "version") {
      print_result("version", context_call(0x00000000, 63, nullptr));
    } else if (step == "config") {
      print_result("config", context_call(0x00010000, 0, nullptr));
    } else if (step == "pid") {
      std::printf("pid %d\n", static_cast<int>(getpid()));
    } else if (step == "name") {
      need(1);
      struct {
        std::uint32_t which;
        char text[65];
      } record{};
      std::memset(record.text, '#', sizeof record.text);
      long result = context_call(0x02020000, static_cast<std::uint32_t>(number(argv[i++])), &record);
      print_result("name", result);
      if (result == 0) std::printf("name-text %.65s|\n", record.text);
    } else if (step == "info") {
      need(1);
      std::int32_t record[2] = {-7, -7};
      long result = context_call(0x2e050000, static_cast<std::uint32_t>(number(argv[i++])), record);
      print_result("info", result);
      if (result == 0) std::printf("info-record %d %d\n", record[0], record[1]);
    } else if (step == "task") {
      need(1);
      print_result("task", context_call(0x2e010000, static_cast<std::uint32_t>(number(argv[i++])), nullptr));
    } else if (step == "thread-task") {
      long result = 0;
      int saved_errno = 0;
      std::thread asker([&] {
        result = context_call(0x2e010000, 0, nullptr);
        saved_errno = errno;
      });
      asker.join();
      errno = saved_errno;
      print_result("thread-task", result);
    } else if (step == "wait") {
      need(1);
      std::int32_t record[2] = {0, 0};
      print_result("wait", context_call(0x30630000, static_cast<std::uint32_t>(number(argv[i++])), record));
    } else if (step == "migrate") {
      need(1);
      std::uint64_t flags = 0;
      print_result("migrate", context_call(0x0b010001, static_cast<std::uint32_t>(number(argv[i++])), &flags));
    } else if (step == "migrate-old") {
      need(1);
      print_result("migrate-old", context_call(0x0b010000, static_cast<std::uint32_t>(number(argv[i++])), nullptr));
    } else if (step == "signal") {
      need(3);
      std::uint32_t xid = static_cast<std::uint32_t>(number(argv[i]));
      std::int32_t record[2] = {static_cast<std::int32_t>(std::atoi(argv[i + 1])),
                                static_cast<std::int32_t>(std::atoi(argv[i + 2]))};
      i += 3;
      print_result("signal", context_call(0x0c010000, xid, record));
    } else if (step == "map" || step == "unmap") {
      need(4);
      struct {
        const char* device;
        const char* target;
        std::uint32_t flags;
      } record{};
      std::uint32_t xid = static_cast<std::uint32_t>(number(argv[i]));
      record.device = std::strcmp(argv[i + 1], "-") == 0 ? nullptr : argv[i + 1];
      record.target = std::strcmp(argv[i + 2], "-") == 0 ? nullptr : argv[i + 2];
      record.flags = static_cast<std::uint32_t>(number(argv[i + 3]));
      i += 4;
      print_result(step.c_str(), context_call(step == "map" ? 0x06010000 : 0x06020000, xid, &record));
    } else if (step == "cflags") {
      need(3);
      std::uint32_t xid = static_cast<std::uint32_t>(number(argv[i]));
      std::uint64_t record[2] = {number(argv[i + 1]), number(argv[i + 2])};
      i += 3;
      print_result("cflags", context_call(0x34020000, xid, record));
    } else if (step == "raw") {
      need(3);
      std::uint32_t command = static_cast<std::uint32_t>(number(argv[i]));
      std::uint32_t id = static_cast<std::uint32_t>(number(argv[i + 1]));
      void* address = std::strcmp(argv[i + 2], "mapped") == 0
                          ? mapped_file
                          : reinterpret_cast<void*>(static_cast<std::uintptr_t>(number(argv[i + 2])));
      i += 3;
      print_result("raw", context_call(command, id, address));
      // Unmapped at once: a leak check at exit reads every mapping, and
      // would block on a page that never comes.
      if (address == mapped_file && mapped_file != nullptr) {
        munmap(mapped_file, 4096);
        mapped_file = nullptr;
      }
    } else if (step == "alarm-ms") {
      need(1);
      struct sigaction action{};
      action.sa_handler = on_alarm;  // no SA_RESTART: the call is interrupted
      sigaction(SIGALRM, &action, nullptr);
      long ms = static_cast<long>(number(argv[i++]));
      itimerval timer{};
      timer.it_value.tv_sec = ms / 1000;
      timer.it_value.tv_usec = (ms % 1000) * 1000;
      setitimer(ITIMER_REAL, &timer, nullptr);
    } else if (step == "mapped") {
      need(1);
      int fd = open(argv[i++], O_RDONLY | O_CLOEXEC);
      mapped_file = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (mapped_file == MAP_FAILED) {
        std::perror("ctxsim-probe: mapped");
        return 2;
      }
      close(fd);
    } else if (step == "catch") {
      need(1);
      struct sigaction action{};
      action.sa_handler = on_caught;  // no SA_RESTART: the call is interrupted
      sigaction(static_cast<int>(number(argv[i++])), &action, nullptr);
    } else if (step == "await-signal") {
      sigset_t all, none;
      sigfillset(&all);
      sigemptyset(&none);
      sigprocmask(SIG_BLOCK, &all, nullptr);
      while (caught == 0) sigsuspend(&none);
      sigprocmask(SIG_UNBLOCK, &all, nullptr);
      std::printf("caught %d\n", static_cast<int>(caught));
    } else if (step == "sleep-ms") {
      need(1);
      usleep(static_cast<useconds_t>(number(argv[i++]) * 1000));
    } else {
      std::fprintf(stderr, "ctxsim-probe: unknown step '%s'\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
