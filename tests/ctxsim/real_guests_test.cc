// SPDX-License-Identifier: ISC
// The suite on real processes: ctxsim's cgroup backend, where a context is
// a cgroup v2 directory, and the least-privilege rule on both backends.
// Steps are ordered by events (a FIFO read, a file written last), never by
// timing. Each test has a cgroup root of its own, emptied and removed at its
// end whatever happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgroupkit/cgroup.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/simulator.h"
#include "tests/ctxsim/guest_fixture.h"

namespace {

namespace qt = quarnkit::testing;
using namespace quarnkit::testing::guests;

TEST(RealGuests, ADaemonThatLeftTheGuestsTreeIsKilledWithItFromASecondCtxsim) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  dir.make_dir("registry/web/qdir");
  dir.make_dir("registry/.defaults/run.rev");
  dir.make_dir("state");
  ASSERT_EQ(symlink((dir / "state/web").c_str(), (dir / "registry/web/run").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
  const std::string conf = qt::conf_root();
  // The guest's chain: context 42, stampguest, then a start script whose
  // daemon double-forks away into a session of its own; the script itself
  // ends, leaving the daemon as the guest's last process.
  const std::string guest =
      "exec \"$S\" enter 42 -- \"$STAMPGUEST\" " + conf + "/web /bin/sh -c "
      "'setsid /bin/sh -c \"sleep 1000 </dev/null >/dev/null 2>&1 & echo \\$! >$D/daemon.tmp; "
      "mv $D/daemon.tmp $D/daemon; echo up >$D/up\" &'";
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" --bind \"$D/registry:" + conf + "\" -- /bin/sh -c " +
      in_single_quotes(guest) + " &\n"
      "read line <\"$D/up\"\n"
      "cat /proc/$(cat \"$D/daemon\")/cgroup | grep '^0::'\n"
      "cat \"$D/state/web\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$ENDWATCH\" --timeout 1 --terminate --status-fd 1 42\n"
      "echo \"endwatch $?\"\n"
      "wait\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  std::string hierarchy = root.path().substr(cgroup2_mount().size());
  EXPECT_EQ(outcome.out, "0::" + hierarchy + "/42\n42\nKILLED\nendwatch 1\n") << outcome.err;
  EXPECT_TRUE(ends(dir / "daemon"));
  EXPECT_TRUE(root.empty_of_contexts());
}

// Run under one ctxsim: endwatch waits for context 42 with its status line
// in $D/status; once its wait call is with ctxsim (the thread blocked in
// the context call with the wait command), a probe's question through the
// same ctxsim is answered after it, so the wait is held: then the guest is
// told to stop, through $D/stop.
const std::string kWaitThenStop =
    "\\\"$ENDWATCH\\\" --status-fd 3 42 3>$D/status & w=\\$!; "
    "until grep -q \\\"^236 0x30630000 \\\" /proc/\\$w/syscall 2>/dev/null; do sleep 0.01; done; "
    "\\\"$P\\\" info 42 | head -1; echo stop >$D/stop; wait \\$w; echo \\\"endwatch \\$?\\\"";

TEST(RealGuests, EndwatchSeesTheGuestEndWithItsLastDaemon) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "stop").c_str(), 0600), 0);
  // The guest's first process starts a daemon and ends; the daemon waits
  // for the word to stop. endwatch, from a second ctxsim, waits until then.
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 42 -- /bin/sh -c "
      "'setsid /bin/sh -c \"read line <$D/stop\" & echo up >$D/up' &\n"
      "read line <\"$D/up\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c \"" + kWaitThenStop + "\"\n"
      "cat \"$D/status\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$P\" info 42\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out, "info 0\nendwatch 0\nFINISHED 0\ninfo -1 ESRCH\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

TEST(RealGuests, NodegateGatesADeviceTheGuestOpens) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  if (access("/dev/kmsg", R_OK) != 0) GTEST_SKIP() << "needs /dev/kmsg, a device outside the baseline";
  qt::ScratchDir dir;
  for (const char* fifo : {"ask", "told"}) ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
  // The guest opens /dev/kmsg whenever asked and says how it went; the host
  // maps and unmaps it in between. /dev/null is in every context's baseline.
  // Each side opens each pipe once: a reader that opened "ask" anew for every
  // question could open it while the last question's writer still held it,
  // and read its end as the end of all questions.
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 42 -- /bin/sh -c "
      "'exec 3>$D/told; while read what; do "
      "if [ \"$what\" = end ]; then exit 0; fi; "
      "if head -c0 $what 2>/dev/null; then echo \"$what opens\" >&3; else echo \"$what refused\" >&3; fi; "
      "done <$D/ask' &\n"
      "exec 4<\"$D/told\" 5>\"$D/ask\"\n"
      "ask() { echo \"$1\" >&5; read line <&4; echo \"$line\"; }\n"
      "ask /dev/null; ask /dev/kmsg\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$NODEGATE\" --xid 42 --set --open --device /dev/kmsg\n"
      "ask /dev/kmsg\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$NODEGATE\" --xid 42 --unset --device /dev/kmsg\n"
      "ask /dev/kmsg\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$NODEGATE\" --xid 42 --set --open --remap "
      "--device /dev/kmsg --target /dev/null; echo \"remap $?\"\n"
      "echo end >&5; wait\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out,
            "/dev/null opens\n/dev/kmsg refused\n/dev/kmsg opens\n/dev/kmsg refused\nremap 1\n")
      << outcome.err;
  EXPECT_EQ(outcome.err, "qc_set_mapping(): Operation not supported\n");
  EXPECT_TRUE(root.empty_of_contexts());
}

TEST(RealGuests, AKeeperHoldsTheContextAfterItsStarterHasGone) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  // anchorsock prints the context it keeps; its keeper stays in it.
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$S\" enter 42 -- \"$ANCHORSOCK\" --socket \"$D/sock\"\n"
      "echo \" started $?\"\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$P\" info 42 | head -1\n"
      "mkfifo \"$D/stop\"; (read line <\"$D/stop\"; \"$ANCHORSOCK\" --socket \"$D/sock\" --quit stop) &\n"
      "\"$S\" --backend cgroup --cgroup-root \"$R\" -- /bin/sh -c \"" + kWaitThenStop + "\"\n"
      "cat \"$D/status\"\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out, "42 started 0\ninfo 0\ninfo 0\nendwatch 0\nFINISHED 0\n") << outcome.err;
  EXPECT_TRUE(root.empty_of_contexts());
}

TEST(RealGuests, NamebrokerJoinsTheGuestsContextAfterItsChroot) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  dir.write_file("guest/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  dir.write_file("guest/etc/group", "root:x:0:\n");
  ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "done").c_str(), 0600), 0);
  // The guest runs in context 42; the broker, started for it on the host,
  // enters its root and then its context, and answers there.
  const std::string inner =
      "\"$S\" enter 42 -- /bin/sh -c \"echo >$D/up; read l <$D/done\" &\n"
      "read l <$D/up\n"
      "\"$NAMEBROKER\" -c 42 -r $D/guest -n </dev/null 3>$D/ready; echo \"broker $?\"\n"
      "\"$P\" info 42 | head -1\n"
      "echo >$D/done; wait\n";
  const std::string script =
      "\"$S\" --backend cgroup --cgroup-root \"$R\" --log \"$D/calls.log\" -- /bin/sh -c " + in_single_quotes(inner) + "\n";
  qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
  EXPECT_EQ(outcome.out, "broker 0\ninfo 0\n") << outcome.err;
  EXPECT_EQ(dir.read_file("ready"), ".");
  std::vector<std::string> migrations;
  for (const std::string& line : qt::split_lines(dir.read_file("calls.log")))
    if (line.find("\"op\":\"ctx_migrate\"") != std::string::npos) migrations.push_back(line.substr(line.find(',') + 1));
  EXPECT_EQ(migrations, std::vector<std::string>(2, R"("op":"ctx_migrate","cmd":"0x0b010001","id":42,"migrate_flags":0,"result":0})"));
  EXPECT_TRUE(root.empty_of_contexts());
}

// The recipe of the registry's documentation, on both backends: a guest
// entered into context 42 without a name, recorded by stampguest, is found
// by its name through the reverse link, since a context without a name
// answers the name query as a kernel without names does.
TEST(RealGuests, EndwatchFindsAnUnnamedGuestByItsReverseLink) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  const std::string conf = qt::conf_root();
  for (const char* backend : {"memory", "cgroup"}) {
    SCOPED_TRACE(backend);
    dir.clear();
    dir.make_dir("registry/web");
    dir.make_dir("registry/.defaults/run.rev");
    dir.make_dir("guest");
    dir.make_dir("state");
    ASSERT_EQ(symlink((dir / "guest").c_str(), (dir / "registry/web/qdir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "state/web").c_str(), (dir / "registry/web/run").c_str()), 0);
    for (const char* fifo : {"up", "stop"}) ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
    // endwatch waits for web; once its wait is with ctxsim (or it has
    // ended, having failed), the guest is told to stop.
    const std::string inner =
        "\"$S\" enter 42 -- \"$STAMPGUEST\" " + conf + "/web /bin/sh -c \"echo up >$D/up; read l <$D/stop\" &\n"
        "read l <$D/up\n"
        "\"$ENDWATCH\" --status-fd 3 web 3>$D/status & w=$!\n"
        "until grep -qs '^236 0x30630000 ' /proc/$w/syscall || ! grep -qs '^State:.[RSD]' /proc/$w/status; do sleep 0.01; done\n"
        "echo stop >$D/stop; wait $w; echo \"endwatch $?\"; cat $D/status; wait\n";
    std::string options = std::string(backend) == "memory" ? "" : "--backend cgroup --cgroup-root \"$R\"";
    std::string script = "\"$S\" " + options + " --bind \"$D/registry:" + conf + "\" -- /bin/sh -c " +
                         in_single_quotes(inner) + "\n";
    qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
    EXPECT_EQ(outcome.out, "endwatch 0\nFINISHED 0\n") << outcome.err;
    EXPECT_EQ(dir.read_file("state/web"), "42\n");
  }
  EXPECT_TRUE(root.empty_of_contexts());
}

// A ctxsim killed between its freeze and its thaw leaves the context frozen
// with its mark; the next ctxsim on the root thaws it, and leaves alone a
// context frozen without a mark, on purpose.
TEST(RealGuests, AFreezeLeftByAKilledCtxsimIsThawedByTheNext) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  struct Case {
    const char* behaviour;
    bool marked;
    const char* freeze_after;
  };
  const Case cases[] = {{"marked by a ctxsim that is gone", true, "0\n"}, {"frozen on purpose", false, "1\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string context = root.path() + "/42";
    ASSERT_EQ(mkdir(context.c_str(), 0755), 0);
    // A guest process, and a ctxsim's mark as one killed would leave it:
    // its pid is this process's, its start time another's.
    pid_t guest = fork();
    if (guest == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(guest, 0);
    std::ofstream(context + "/cgroup.procs") << guest;
    const std::string mark = std::to_string(getpid()) + " 0";
    if (c.marked) {
      ASSERT_EQ(setxattr(context.c_str(), "trusted.quarnkit.freezer", mark.data(), mark.size(), 0), 0);
    }
    std::ofstream(context + "/cgroup.freeze") << "1";
    ASSERT_TRUE(qt::eventually([&] { return read_text(context + "/cgroup.events").find("frozen 1") != std::string::npos; }));

    qt::RunOutcome outcome =
        run_script("\"$S\" --backend cgroup --cgroup-root \"$R\" -- \"$P\" info 42 | head -1\n", root.path(), "/");
    EXPECT_EQ(outcome.out, "info 0\n") << outcome.err;
    EXPECT_EQ(read_text(context + "/cgroup.freeze"), c.freeze_after);
    EXPECT_EQ(getxattr(context.c_str(), "trusted.quarnkit.freezer", nullptr, 0), -1);
    std::ofstream(context + "/cgroup.kill") << "1";
    waitpid(guest, nullptr, 0);
    ASSERT_TRUE(qt::eventually([&] { return rmdir(context.c_str()) == 0; }));
  }
}

// Who may do what, on both backends: a caller in the host context, and one
// inside context 42, each at context 42 and at context 7.
TEST(RealGuests, LeastPrivilegeOnBothBackends) {
  CgroupRoot root;
  REQUIRE_CGROUP2(root);
  qt::ScratchDir dir;
  // The steps, each a probe call; a permitted wait is interrupted by the
  // probe's own alarm, so it answers EINTR instead of blocking.
  auto steps = [](const std::string& target) {
    return "info " + target + " name " + target + " signal " + target + " 0 0 task $(cat $D/pid" + target +
           ") map " + target + " /dev/null - 2 unmap " + target + " /dev/null - 2 cflags " + target +
           " 0 0x100000000 migrate " + target + " alarm-ms 100 wait " + target;
  };
  const std::string permitted_all =
      "info 0\ninfo-record X P\nname -1 ENOSYS\nsignal 0\ntask X\nmap 0\nunmap 0\ncflags 0\nmigrate 0\nwait -1 EINTR\n";
  const std::string own_inside =
      "info 0\ninfo-record X P\nname -1 ENOSYS\nsignal 0\ntask X\nmap -1 EPERM\nunmap -1 EPERM\ncflags 0\n"
      "migrate 0\nwait -1 EINTR\n";
  const std::string other_inside =
      "info -1 EPERM\nname -1 EPERM\nsignal -1 EPERM\ntask -1 EPERM\nmap -1 EPERM\nunmap -1 EPERM\n"
      "cflags -1 EPERM\nmigrate -1 EPERM\nwait -1 EPERM\n";
  struct Case {
    const char* caller;
    const char* target;
    std::string expected;
  };
  const Case cases[] = {
      {"host", "42", permitted_all},
      {"host", "7", permitted_all},
      {"inside", "42", own_inside},
      {"inside", "7", other_inside},
  };
  for (const char* backend : {"memory", "cgroup"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(backend) + ": " + c.caller + " at " + c.target);
      dir.clear();
      ASSERT_EQ(mkfifo((dir / "up").c_str(), 0600), 0);
      ASSERT_EQ(mkfifo((dir / "done").c_str(), 0600), 0);
      // Contexts 7 and 42 each hold a process that stays until done.
      auto keeper = [](const std::string& xid) {
        return "\"$S\" enter " + xid + " -- /bin/sh -c \"echo \\$\\$ >$D/pid" + xid + ".tmp; mv $D/pid" + xid +
               ".tmp $D/pid" + xid + "; echo >$D/up; read l <$D/done\" &\n";
      };
      std::string inner =
          keeper("7") + keeper("42") +
          "exec 5<>$D/up; read l <&5; read l <&5\n";
      std::string call = "\"$P\" " + steps(c.target);
      inner += std::string(c.caller) == "host" ? call + "\n" : "\"$S\" enter 42 -- " + call + "\n";
      inner += "exec 6>$D/done; exec 6>&-\nwait\n";
      std::string options = std::string(backend) == "memory"
                                ? "--context 7,ends=never --context 42,ends=never"
                                : "--backend cgroup --cgroup-root \"$R\"";
      std::string script = "\"$S\" " + options + " -- /bin/sh -c " + in_single_quotes(inner) + "\n";
      qt::RunOutcome outcome = run_script(script, root.path(), dir.path());
      // The numbers that differ from run to run: the context's first
      // process, and the context a process is in (7 or 42, the target).
      std::string out;
      for (const std::string& line : qt::split_lines(outcome.out)) {
        if (line.starts_with("info-record ")) {
          out += "info-record X P\n";
        } else if (line == "task " + std::string(c.target)) {
          out += "task X\n";
        } else {
          out += line + "\n";
        }
      }
      EXPECT_EQ(out, c.expected) << outcome.err;
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    }
  }
}

}  // namespace
