// SPDX-License-Identifier: ISC
// Which commands the running kernel offers, decided from its interface
// version and configuration word alone, so the thresholds can be checked
// without a kernel.
#include <array>

#include "context/qc.h"

namespace quarnkit {
namespace {

enum class Test : unsigned char {
  always,           // present whenever the version query succeeds
  version_above,    // version > low
  version_between,  // low <= version <= high
  config_bit,       // bit `low` of the configuration word is set
};

struct FeatureRule {
  Test test;
  std::int32_t low;
  std::int32_t high;
};

// Indexed by feature number. Comparisons are signed.
constexpr std::array<FeatureRule, 19> kFeatures = {{
    {Test::version_above, 0x10003, 0},    // 0
    {Test::version_above, 0x10010, 0},    // 1
    {Test::version_above, 0x10003, 0},    // 2
    {Test::always, 0, 0},                 // 3
    {Test::version_above, 0x10011, 0},    // 4: QC_FEAT_MIGRATE
    {Test::version_above, 0x10011, 0},    // 5
    {Test::version_above, 0x1ffff, 0},    // 6
    {Test::version_above, 0x1000f, 0},    // 7
    {Test::version_above, 0x1000f, 0},    // 8
    {Test::version_between, 0x10000, 0x1000f},  // 9
    {Test::version_above, 0xffff, 0},     // 10
    {Test::version_above, 0x10024, 0},    // 11
    {Test::version_above, 0x20000, 0},    // 12
    {Test::version_above, 0x20102, 0},    // 13
    {Test::config_bit, 28, 0},            // 14
    {Test::version_above, 0x20304, 0},    // 15: QC_FEAT_REMOUNT
    {Test::config_bit, 10, 0},            // 16
    {Test::version_above, 0x20001, 0},    // 17
    {Test::version_above, 0x20303, 0},    // 18
}};

static_assert(kFeatures[QC_FEAT_MIGRATE].low == 0x10011);
static_assert(kFeatures[16].low == 10 && (std::int64_t{1} << 10) == QC_CFG_MIGRATE_RECORD);

// Versions up to this one know no migrate command without a record.
constexpr std::int32_t kLastVersionWithoutMigrate = 0x10011;

}  // namespace

bool qc_feature_present(unsigned feature, std::int32_t version, std::int64_t config) {
  if (feature >= kFeatures.size()) return false;
  const FeatureRule& rule = kFeatures[feature];
  switch (rule.test) {
    case Test::always:
      return true;
    case Test::version_above:
      return version > rule.low;
    case Test::version_between:
      return version >= rule.low && version <= rule.high;
    case Test::config_bit:
      return (config >> rule.low & 1) != 0;
  }
  return false;
}

QcMigrateRoute qc_migrate_route(std::int32_t version, std::int64_t config) {
  if ((config & QC_CFG_MIGRATE_RECORD) != 0) return QcMigrateRoute::with_record;
  if (version > kLastVersionWithoutMigrate) return QcMigrateRoute::without_record;
  return QcMigrateRoute::unsupported;
}

}  // namespace quarnkit
