// SPDX-License-Identifier: ISC
// anchorsock: the command line, the client against a socket this test
// listens on, and the keeper's failures that come before it asks the kernel
// anything. The keeper end to end runs in a simulated context
// (keeper_test.cc).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/cli_case.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::testing::ProgramRun;
using quarnkit::testing::RunOutcome;
using quarnkit::testing::ScratchDir;

// Builds the expected help for a given argv[0], which the usage line repeats exactly as passed; it
// is handed to startup_cases as a function rather than as one fixed text.
std::string help_for(const std::string& argv0) {
  return quarnkit::testing::with_build_settings(
      "Usage:\n    " + argv0 + " --socket <filename> [--timeout <seconds>]\n\n"
      "Please report bugs to @QUARNKIT_BUG_ADDRESS@\n");
}

// Unlike getopt's own messages, which begin with argv[0] ("as: ..."), this report carries a fixed
// prefix whatever name the program was run under.
const std::string kNoSocket = "berthkeep: No socketname specified\n";

// Each entry is the behaviour, argv, expected standard output, standard error and exit status;
// every usage error ends with 255. Options are read in order, so "--bogus" fails before a later
// "--help" is reached, and parsing stops at the first operand.
TEST(Anchorsock, CommandLines) {
  quarnkit::testing::expect_cli_cases(
      "anchorsock", quarnkit::testing::startup_cases({"anchorsock", help_for, "keeps a context alive", kNoSocket, 255}));
  quarnkit::testing::expect_cli_cases("anchorsock", {
      {"help shows argv[0] as it stands", {"/usr/sbin/anchorsock", "--help"}, help_for("/usr/sbin/anchorsock"), "", 0},
      {"help by a prefix, after other options", {"as", "--quit", "x", "--he"}, help_for("as"), "", 0},
      {"only a time-out", {"anchorsock", "--timeout", "5"}, "", kNoSocket, 255},
      {"the socket as an operand does not count", {"anchorsock", "sock", "--socket", "s"}, "", kNoSocket, 255},
      {"a client without a socket", {"anchorsock", "--quit", "bye"}, "", kNoSocket, 255},
      {"an unknown option", {"as", "--bogus"}, "",
       "as: unrecognized option '--bogus'\nTry 'as --help' for more information.\n", 255},
      {"no short options", {"as", "-s", "x"}, "", "as: invalid option -- 's'\nTry 'as --help' for more information.\n", 255},
      {"a missing argument", {"as", "--socket"}, "",
       "as: option '--socket' requires an argument\nTry 'as --help' for more information.\n", 255},
      {"an unknown option before help wins", {"as", "--bogus", "--help"}, "",
       "as: unrecognized option '--bogus'\nTry 'as --help' for more information.\n", 255},
  });
}

// With standard output closed the help text cannot be written, yet the status must still be 0.
TEST(Anchorsock, HelpExitsWithZeroWhenStandardOutputIsClosed) {
  ProgramRun run;
  run.path = quarnkit::testing::program_path("anchorsock");
  run.argv = {"anchorsock", "--help"};
  run.stdout_closed = true;
  EXPECT_EQ(quarnkit::testing::run_program(run).exit_status, 0);
}

// A listening socket of the test's own, standing in for a keeper.
class Listener {
 public:
  // EXPECT rather than ASSERT lets a failed bind be reported while the object is still built; the
  // copy keeps the last byte of sun_path zero, cutting longer paths to 107 bytes.
  explicit Listener(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 5), 0);
  }
  // Only the descriptor is closed; the socket file stays on disk, which is why each case unlinks
  // it before binding again.
  ~Listener() { close(fd_); }
  // Everything the first client sent before it closed the connection.
  std::string first_message() const {
    // accept blocks until a client connects; the loop appends partial reads and ends when recv
    // returns 0 at the client's close (or -1), so a client that sends nothing yields "".
    int connection = accept(fd_, nullptr, nullptr);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(connection, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    close(connection);
    return got;
  }

 private:
  int fd_ = -1;
};

// The 20-second limit turns a client that hangs into a failed run instead of a test that never
// ends.
RunOutcome run_anchorsock(std::vector<std::string> argv) {
  ProgramRun run;
  run.path = quarnkit::testing::program_path("anchorsock");
  run.argv = std::move(argv);
  run.timeout_ms = 20000;
  return quarnkit::testing::run_program(run);
}

TEST(AnchorsockClient, SendsTheWholeMessageAndCloses) {
  ScratchDir dir;
  // Near the longest argument execve takes; the socket's buffer holds it, so
  // the listener may read it after the client has gone.
  const std::string big(120000, 'q');
  struct Case {
    const char* behaviour;
    std::string message;
  };
  const Case cases[] = {{"a short message", "stop"}, {"an empty message sends nothing", ""}, {"a long message", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string path = dir / "sock";
    // A socket file left from the previous case would make bind fail with "Address already in
    // use".
    unlink(path.c_str());
    Listener keeper(path);
    // Parsing stops at the operand "ignored", so "--operands" after it is never taken for an
    // option.
    RunOutcome client = run_anchorsock({"anchorsock", "--socket", path, "--quit", c.message, "ignored", "--operands"});
    EXPECT_EQ(client.exit_status, 0);
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(keeper.first_message(), c.message);
  }
}

TEST(AnchorsockClient, LastOptionsWinAndLongPathsAreCut) {
  ScratchDir dir;
  // 120 bytes: both sides cut it to its first 107.
  std::string long_path = dir / "";
  long_path += std::string(120 - long_path.size(), 'p');
  ASSERT_EQ(long_path.size(), 120u);
  const std::string cut = long_path.substr(0, 107);
  Listener keeper(cut);
  // The earlier "--socket" and "--quit" are overridden; "--quit=second" checks the
  // attached-argument form.
  RunOutcome client = run_anchorsock({"anchorsock", "--socket", dir / "elsewhere", "--quit", "first",
                                      "--socket", long_path, "--quit=second"});
  EXPECT_EQ(client.exit_status, 0) << client.err;
  EXPECT_EQ(keeper.first_message(), "second");
}

TEST(AnchorsockClient, ConnectFailureIsFatal) {
  ScratchDir dir;
  // Nothing listens at this path, so connect fails with ENOENT and the client exits with 1, not
  // the usage status 255.
  RunOutcome client = run_anchorsock({"anchorsock", "--socket", dir / "nobody", "--quit", "x"});
  EXPECT_EQ(client.err, "anchorsock: connect(): No such file or directory\n");
  EXPECT_EQ(client.exit_status, 1);
}

TEST(AnchorsockKeeper, AnExistingFileMakesBindFail) {
  ScratchDir dir;
  dir.write_file("sock", "not a socket");
  // Without "--quit" the program acts as the keeper; bind fails on the existing regular file, and
  // the file must be left unchanged.
  RunOutcome keeper = run_anchorsock({"anchorsock", "--socket", dir / "sock"});
  EXPECT_EQ(keeper.err, "anchorsock: bind(): Address already in use\n");
  EXPECT_EQ(keeper.out, "");
  EXPECT_EQ(keeper.exit_status, 1);
  EXPECT_EQ(dir.read_file("sock"), "not a socket");
}

}  // namespace
