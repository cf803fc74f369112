// SPDX-License-Identifier: ISC
// Registry lookups on small private registries. Only contexts 0 and 1 are
// used here, which the library answers without the kernel, so a guest is
// confirmed through its reverse link; lookups that need a kernel's answers
// run on the simulator (sim_test.cc).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "context/qc.h"
#include "context/registry.h"
#include "tests/support/scratch.h"

namespace {

using quarnkit::QcCfgStyle;
using quarnkit::RegistryRoots;
using quarnkit::testing::ScratchDir;

// A registry below a scratch directory: conf/ stands for the configuration
// root, state/ for the legacy roots.
class Registry {
 public:
  Registry() : conf_(dir_ / "conf/"), state_(dir_ / "state/") {
    dir_.make_dir("conf/.defaults/run.rev");
    dir_.make_dir("state");
  }
  RegistryRoots roots() const { return {conf_, state_}; }
  const ScratchDir& dir() const { return dir_; }
  std::string conf(const std::string& rel) const { return conf_ + rel; }

  void file(const std::string& rel, const std::string& content) const { dir_.write_file("conf/" + rel, content); }
  void mkdir(const std::string& rel) const { dir_.make_dir("conf/" + rel); }
  void link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(symlink(target.c_str(), conf(rel).c_str()), 0) << rel;
  }
  // A guest configured by name, with its qdir.
  void guest(const std::string& name) const { mkdir(name + "/qdir"); }
  // The run link of a guest, to a run file kept elsewhere, as guests keep it.
  void running(const std::string& name, const std::string& number) const {
    dir_.write_file("runfiles/" + name, number);
    link(dir_ / ("runfiles/" + name), name + "/run");
  }
  void reverse_link(const std::string& xid, const std::string& target) const {
    link(target, ".defaults/run.rev/" + xid);
  }

 private:
  ScratchDir dir_;
  std::string conf_;
  std::string state_;
};

TEST(ReadNumberFile, ReadsTheFileTheLinkNames) {
  ScratchDir dir;
  dir.write_file("ok", "42\nwhatever follows\n");
  dir.write_file("long", std::string(49, ' ') + "1\n");
  dir.write_file("blank", "42 ");
  dir.write_file("empty", "");
  ASSERT_EQ(symlink((dir / "ok").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  dir.make_dir("directory");
  dir.write_file("nul", std::string("42\0x", 4));
  dir.write_file("nul-blank", std::string("42 \0", 4));
  // A FIFO without a writer would hold an open for reading for good.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "device").c_str()), 0);

  struct Case {
    const char* name;
    std::int32_t value;
    int error;  // checked when value is -1 and this is not 0
  };
  const Case cases[] = {
      {"ok", 42, 0},         {"link", 42, 0},         {"empty", 0, 0},
      {"long", -1, EFBIG},   {"blank", -1, EINVAL},   {"missing", -1, ENOENT},
      {"dangling", -1, ENOENT}, {"directory", -1, EISDIR},
      {"nul", 42, 0},        {"nul-blank", -1, EINVAL}, {"fifo", -1, EINVAL},
      {"device", -1, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(quarnkit::qc_readNumberFile((dir / c.name).c_str()), c.value) << c.name;
    if (c.value == -1 && c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
    }
  }
}

TEST(DetectCfgStyle, TellsTheStylesApart) {
  Registry reg;
  reg.guest("web");
  reg.guest("a/b");
  reg.mkdir("linked");
  reg.mkdir("roots/linked");
  reg.link(reg.conf("roots/linked"), "linked/qdir");
  reg.mkdir("dangling");
  reg.link(reg.dir() / "nowhere", "dangling/qdir");
  reg.guest("marked");
  reg.file("marked/legacy", "");
  reg.mkdir("plainfile");
  reg.file("plainfile/qdir", "");
  reg.file("old.conf", "");
  reg.dir().make_dir("state/old");
  reg.dir().make_dir("state/rootonly");
  reg.mkdir("confdir.conf");
  reg.dir().make_dir("state/confdir");

  struct Case {
    std::string id;
    QcCfgStyle style;
  };
  const Case cases[] = {
      {"web", QcCfgStyle::CfgByName},
      {"a/b", QcCfgStyle::CfgByName},  // a slash inside a name: a path below the root
      {"linked", QcCfgStyle::CfgByName},
      {"dangling", QcCfgStyle::CfgUnknown},  // a name needs a real qdir
      {reg.conf("dangling"), QcCfgStyle::CfgByPath},  // a path is content with the link
      {reg.conf("web"), QcCfgStyle::CfgByPath},
      {reg.conf("web/"), QcCfgStyle::CfgByPath},
      {"marked", QcCfgStyle::CfgOldStyle},
      {reg.conf("marked"), QcCfgStyle::CfgOldStyle},
      {"plainfile", QcCfgStyle::CfgUnknown},
      {"old", QcCfgStyle::CfgOldStyle},
      {"rootonly", QcCfgStyle::CfgUnknown},
      {"confdir", QcCfgStyle::CfgUnknown},  // the .conf must be a regular file
      {"missing", QcCfgStyle::CfgUnknown},
      {reg.conf("missing"), QcCfgStyle::CfgUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(quarnkit::qc_detectCfgStyle(reg.roots(), c.id.c_str()), c.style) << c.id;
}

TEST(SameQuarn, FollowsLinksAndFallsBackToTheText) {
  ScratchDir dir;
  dir.make_dir("guest");
  dir.make_dir("other");
  ASSERT_EQ(symlink((dir / "guest").c_str(), (dir / "alias").c_str()), 0);
  EXPECT_EQ(quarnkit::qc_sameQuarn((dir / "alias").c_str(), (dir / "guest").c_str()), 0);
  EXPECT_EQ(quarnkit::qc_sameQuarn((dir / "guest/").c_str(), (dir / "guest").c_str()), 0);
  EXPECT_NE(quarnkit::qc_sameQuarn((dir / "other").c_str(), (dir / "guest").c_str()), 0);
  EXPECT_EQ(quarnkit::qc_sameQuarn((dir / "gone").c_str(), (dir / "gone").c_str()), 0);
  EXPECT_NE(quarnkit::qc_sameQuarn((dir / "gone").c_str(), (dir / "guest").c_str()), 0);
  EXPECT_NE(quarnkit::qc_sameQuarn((dir / "guest").c_str(), (dir / "gone").c_str()), 0);
}

// Context 1 always exists; without the kernel's names the reverse link
// decides which guest runs in it.
TEST(GetQuarnCtx, RunFileConfirmedOrRefutedByTheReverseLink) {
  Registry reg;
  reg.guest("web");
  reg.running("web", "1\n");
  reg.reverse_link("1", reg.conf("web"));

  reg.guest("impostor");  // its run file names context 1, which belongs to web
  reg.running("impostor", "1\n");
  reg.file("impostor/context", "7\n");

  reg.guest("stopped");  // no run file at all
  reg.file("stopped/context", "9");

  reg.guest("bare");  // neither file

  reg.guest("marked");  // would be running, but is configured the legacy way
  reg.running("marked", "1\n");
  reg.file("marked/legacy", "");
  reg.file("marked/context", "3\n");

  reg.guest("42");
  reg.file("42/context", "5\n");

  struct Case {
    std::string id;
    bool honour_static;
    std::int32_t xid;
    int error;  // checked when xid is -1
  };
  const Case cases[] = {
      {"web", true, 1, 0},
      {"web", false, 1, 0},
      {reg.conf("web"), false, 1, 0},
      {reg.conf("web/"), false, 1, 0},
      {"impostor", true, 7, 0},
      {"impostor", false, -1, ESRCH},
      {"stopped", true, 9, 0},
      {"stopped", false, -1, ENOENT},
      {"bare", true, -1, ENOENT},
      {"marked", true, -1, ESRCH},
      {"nobody", true, -1, ENOENT},
      {"42", true, 5, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(quarnkit::qc_getQuarnCtx(reg.roots(), c.id.c_str(), c.honour_static), c.xid)
        << c.id << (c.honour_static ? " honouring" : " ignoring") << " the static number";
    if (c.xid == -1) {
      EXPECT_EQ(errno, c.error) << c.id << ": " << std::strerror(errno);
    }
  }
}

TEST(GetQuarnCtx, ContextZeroIsConfirmedLikeAnyOther) {
  Registry reg;
  reg.guest("host");
  reg.running("host", "0");
  reg.reverse_link("0", reg.conf("host"));
  EXPECT_EQ(quarnkit::qc_getQuarnCtx(reg.roots(), "host", false), 0);
}

TEST(XidOpt2Xid, SelectorForms) {
  Registry reg;
  reg.guest("web");
  reg.running("web", "1\n");
  reg.reverse_link("1", reg.conf("web"));
  reg.guest("42");
  reg.file("42/context", "5\n");
  reg.guest("42x");
  reg.file("42x/context", "6\n");

  struct Case {
    std::string selector;
    std::int32_t xid;
    const char* label;  // stored on failure only
    int error;
  };
  const char* kUntouched = "untouched";
  const Case cases[] = {
      {"42", 42, nullptr, 0},
      {"  42", 42, nullptr, 0},
      {"+42", 42, nullptr, 0},
      {"42\n", 42, nullptr, 0},
      {"0", 0, nullptr, 0},
      {":42", 5, nullptr, 0},
      {"42x", 6, nullptr, 0},
      {"web", 1, nullptr, 0},
      {":web", 1, nullptr, 0},
      {reg.conf("web"), 1, nullptr, 0},
      {"-1", -1, "qc_get_task_xid()", EINVAL},
      {"4294967338", -1, "qc_get_task_xid()", ERANGE},
      {"nobody", -1, "qc_getQuarnCtx", ENOENT},
      {":", -1, "qc_getQuarnCtx", 0},
  };
  for (const Case& c : cases) {
    const char* label = kUntouched;
    errno = 0;
    EXPECT_EQ(quarnkit::qc_xidopt2xid(reg.roots(), c.selector.c_str(), true, &label), c.xid) << c.selector;
    EXPECT_STREQ(label, c.label == nullptr ? kUntouched : c.label) << c.selector;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.selector << ": " << std::strerror(errno);
    }
  }
  EXPECT_EQ(quarnkit::qc_xidopt2xid(reg.roots(), "nobody", true, nullptr), -1);
}

TEST(QuarnDirOfCtx, NamesTheReverseLinkWithoutTheKernelsNames) {
  // On a kernel that keeps context names this would be the name instead;
  // the simulator tests cover that.
  if (quarnkit::qc_has_feature(quarnkit::QC_FEAT_MIGRATE)) GTEST_SKIP() << "the kernel keeps context names";
  Registry reg;
  auto text = quarnkit::qc_quarnDirOfCtx(reg.roots(), 4294967295u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text.get()), reg.conf(".defaults/run.rev/4294967295"));
}

}  // namespace
