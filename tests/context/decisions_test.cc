// SPDX-License-Identifier: ISC
// The decisions the context library makes without a kernel: the feature
// table at its thresholds, how a migration is sent, and the number formats
// of the registry and of selectors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "context/qc.h"
#include "context/registry.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"context_test: ", 1, 1};

namespace {

using quarnkit::QcMigrateRoute;

struct FeatureCase {
  unsigned feature;
  std::int32_t version;
  std::int64_t config;
  bool present;
};

TEST(FeatureTable, AnswersAtEachThreshold) {
  const FeatureCase cases[] = {
      {0, 0x10003, 0, false}, {0, 0x10004, 0, true},
      {1, 0x10010, 0, false}, {1, 0x10011, 0, true},
      {2, 0x10003, 0, false}, {2, 0x10004, 0, true},
      // feature 3 needs nothing but a version
      {3, 0, 0, true}, {3, INT32_MIN, 0, true},
      {quarnkit::QC_FEAT_MIGRATE, 0x10011, 0, false}, {quarnkit::QC_FEAT_MIGRATE, 0x10012, 0, true},
      {5, 0x10011, 0, false}, {5, 0x10012, 0, true},
      {6, 0x1ffff, 0, false}, {6, 0x20000, 0, true},
      {7, 0x1000f, 0, false}, {7, 0x10010, 0, true},
      {8, 0x1000f, 0, false}, {8, 0x10010, 0, true},
      // feature 9 is a closed range
      {9, 0xffff, 0, false}, {9, 0x10000, 0, true}, {9, 0x1000f, 0, true}, {9, 0x10010, 0, false},
      {10, 0xffff, 0, false}, {10, 0x10000, 0, true},
      {11, 0x10024, 0, false}, {11, 0x10025, 0, true},
      {12, 0x20000, 0, false}, {12, 0x20001, 0, true},
      {13, 0x20102, 0, false}, {13, 0x20103, 0, true},
      {14, 0x7fffffff, 0xefffffff, false}, {14, 0, 0x10000000, true},
      // the configuration word is widened with its sign: bit 28 of a
      // negative word still counts
      {14, 0, -1, true},
      {quarnkit::QC_FEAT_REMOUNT, 0x20304, 0, false}, {quarnkit::QC_FEAT_REMOUNT, 0x20305, 0, true},
      {16, 0x7fffffff, 0x3ff, false}, {16, 0, 0x400, true},
      {17, 0x20001, 0, false}, {17, 0x20002, 0, true},
      {18, 0x20303, 0, false}, {18, 0x20304, 0, true},
      // beyond the table nothing is present, whatever the kernel
      {19, 0x7fffffff, -1, false}, {1000, 0x7fffffff, -1, false}, {UINT32_MAX, 0x7fffffff, -1, false},
      // comparisons are signed: a "huge" version read as negative is old
      {0, static_cast<std::int32_t>(0x80000000u), 0, false},
  };
  for (const FeatureCase& c : cases) {
    EXPECT_EQ(quarnkit::qc_feature_present(c.feature, c.version, c.config), c.present)
        << "feature " << c.feature << " version 0x" << std::hex << c.version << " config 0x" << c.config;
  }
}

TEST(MigrateRoute, RecordWhenConfiguredElsePlainOnNewerKernels) {
  struct Case {
    std::int32_t version;
    std::int64_t config;
    QcMigrateRoute route;
  };
  const Case cases[] = {
      {0x10011, 0, QcMigrateRoute::unsupported},
      {0x10012, 0, QcMigrateRoute::without_record},
      {0x10011, 0x400, QcMigrateRoute::with_record},
      {0, 0x400, QcMigrateRoute::with_record},
      {0x20305, 0x3ff, QcMigrateRoute::without_record},
      {0x20305, 0x400, QcMigrateRoute::with_record},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarnkit::qc_migrate_route(c.version, c.config), c.route)
        << "version 0x" << std::hex << c.version << " config 0x" << c.config;
  }
}

TEST(NumberFile, ParsesLikeTheRegistryWritesIt) {
  struct Case {
    std::string bytes;
    bool present;
    std::int32_t value;
    int error;
  };
  const Case cases[] = {
      {"42\n", true, 42, 0},
      {"42", true, 42, 0},
      {"  \t-7\n", true, -7, 0},
      {"+42\n", true, 42, 0},
      {"\n\n42", true, 42, 0},  // leading white space includes line feeds
      {"42\nanything at all", true, 42, 0},
      {"", true, 0, 0},
      {"\n", true, 0, 0},
      {"\nnot a number", true, 0, 0},  // nothing converted, a line feed follows
      {"4294967295", true, -1, 0},
      {"3000000000\n", true, static_cast<std::int32_t>(3000000000u), 0},
      {"-2147483648", true, INT32_MIN, 0},
      {std::string(48, '0') + "7\n", true, 7, 0},  // 50 bytes
      // absent
      {std::string(49, '0') + "7\n", false, 0, EFBIG},  // 51 bytes
      {"42 ", false, 0, EINVAL},
      {"42\r\n", false, 0, EINVAL},
      {"42x\n", false, 0, EINVAL},
      {std::string("42\0\n", 4), true, 42, 0},  // the text ends at its first NUL, as strtol sees it
      {std::string("\0" "7\n", 3), true, 0, 0},
      {std::string("42 \0", 4), false, 0, EINVAL},
      {"   ", false, 0, EINVAL},
      {"-", false, 0, EINVAL},
      {"+\n", false, 0, EINVAL},
      {"0x10", false, 0, EINVAL},
      // numbers that fit no context id are not cut down to one
      {"4294967296", false, 0, ERANGE},
      {"4294967338\n", false, 0, ERANGE},
      {"-2147483649", false, 0, ERANGE},
      {"99999999999999999999999999999999", false, 0, ERANGE},
  };
  for (const Case& c : cases) {
    std::int32_t value = 12345;
    errno = 0;
    EXPECT_EQ(quarnkit::qc_parseNumberFile(c.bytes, &value), c.present ? 0 : -1) << '"' << c.bytes << '"';
    if (c.present) {
      EXPECT_EQ(value, c.value) << '"' << c.bytes << '"';
    }
    if (!c.present) {
      EXPECT_EQ(errno, c.error) << '"' << c.bytes << '"';
      EXPECT_EQ(value, 12345) << '"' << c.bytes << '"';
    }
  }
}

TEST(Selectors, NumbersAndPathsAreToldApart) {
  struct Case {
    const char* text;
    bool is_number;
    bool in_range;
    std::int32_t value;
  };
  const Case numbers[] = {
      {"42", true, true, 42},
      {"  42", true, true, 42},
      {"+42", true, true, 42},
      {"42\n", true, true, 42},
      {"-1", true, true, -1},
      {"0", true, true, 0},
      {"4294967296", true, false, 0},
      {"42x", false, false, 0},
      {"42 ", false, false, 0},
      {"", false, false, 0},
      {"\n", false, false, 0},  // a number needs a digit
      {"web", false, false, 0},
      {"-", false, false, 0},
  };
  for (const Case& c : numbers) {
    // A number out of range is still a number: ERANGE tells it from text
    // that is none (EINVAL).
    std::int32_t value = 0;
    errno = 0;
    int status = quarnkit::qc_parseSelectorNumber(c.text, &value);
    EXPECT_EQ(status == 0 || errno == ERANGE, c.is_number) << '"' << c.text << '"';
    EXPECT_EQ(status == 0, c.in_range) << '"' << c.text << '"';
    if (status == -1) {
      EXPECT_EQ(errno, c.is_number ? ERANGE : EINVAL) << '"' << c.text << '"';
    }
    if (c.in_range) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }

  struct PathCase {
    const char* text;
    bool path;
  };
  const PathCase paths[] = {
      {"/etc/guest", true}, {"./guest", true}, {"../guest", true}, {"/", true},
      {".", false}, {"..", false}, {"a/b", false}, {".guest", false}, {"..guest", false},
      {"", false}, {".../x", false},
  };
  for (const PathCase& c : paths) EXPECT_EQ(quarnkit::qc_isPathSelector(c.text), c.path) << c.text;
}

}  // namespace
