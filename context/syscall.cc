// SPDX-License-Identifier: ISC
// The qc_ wrappers: each builds its argument record and sends one command
// through system call 236.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "context/qc.h"

namespace quarnkit {

// The kernel reads these records by offset; a layout change would silently
// send garbage.
static_assert(offsetof(QcNameRecord, which) == 0 && offsetof(QcNameRecord, text) == 4);
// The mapping record's two pointers take eight bytes each, so the flags word lands at offset 16;
// these checks tie the records to 64-bit pointers, in line with the x86-64-only call number below.
static_assert(offsetof(QcMappingRecord, device_path) == 0 && sizeof(const char*) == 8);
static_assert(offsetof(QcMappingRecord, target_path) == 8 && offsetof(QcMappingRecord, map_flags) == 16);
static_assert(offsetof(QcMigrateRecord, migrate_flags) == 0 && sizeof(QcMigrateRecord) == 8);
static_assert(offsetof(QcSignalRecord, selector) == 0 && offsetof(QcSignalRecord, signal) == 4);
static_assert(offsetof(QcInfoRecord, ctx) == 0 && offsetof(QcInfoRecord, first_pid) == 4);
static_assert(offsetof(QcWaitRecord, first) == 0 && offsetof(QcWaitRecord, second) == 4);
static_assert(offsetof(QcFlagsRecord, values) == 0 && offsetof(QcFlagsRecord, change_mask) == 8);
static_assert(sizeof(QcFlagsRecord) == 16);

// Each command word is category << 24 | number << 16 | version; for example ctx_migrate is 11 <<
// 24 | 1 << 16 | 1 = 0x0b010001, which differs from ctx_migrate_plain only in its version byte.
static_assert(static_cast<std::uint32_t>(QcCommand::kernel_version) == 0x00000000);
static_assert(static_cast<std::uint32_t>(QcCommand::kernel_config) == 0x00010000);
static_assert(static_cast<std::uint32_t>(QcCommand::get_ctx_name) == 0x02020000);
static_assert(static_cast<std::uint32_t>(QcCommand::set_mapping) == 0x06010000);
static_assert(static_cast<std::uint32_t>(QcCommand::unset_mapping) == 0x06020000);
static_assert(static_cast<std::uint32_t>(QcCommand::ctx_migrate_plain) == 0x0b010000);
static_assert(static_cast<std::uint32_t>(QcCommand::ctx_migrate) == 0x0b010001);
static_assert(static_cast<std::uint32_t>(QcCommand::signal_ctx) == 0x0c010000);
static_assert(static_cast<std::uint32_t>(QcCommand::get_task_xid) == 0x2e010000);
static_assert(static_cast<std::uint32_t>(QcCommand::get_ctx_info) == 0x2e050000);
static_assert(static_cast<std::uint32_t>(QcCommand::wait_exit) == 0x30630000);
static_assert(static_cast<std::uint32_t>(QcCommand::set_cflags) == 0x34020000);

namespace {

#if defined(__x86_64__)
constexpr long kContextSyscall = 236;
#else
#error "the context system call number is known for x86-64 only"
#endif

// The version query names a fixed id.
constexpr std::uint32_t kVersionQueryId = 63;

// Keeps the low 32 bits of the kernel's result; -1 from syscall(2) stays -1, so callers can go on
// testing for -1.
std::int32_t narrow(long result) { return static_cast<std::int32_t>(result); }

// A remembered kernel answer with the errno the query left behind.
struct CachedAnswer {
  // Set once and never cleared, so the first answer, a failure included, is replayed for the life
  // of the process.
  bool filled = false;
  std::int64_t value = 0;
  int error = 0;
};

// qc_ctx_migrate's process-wide caches, filled on first use and never
// refreshed (the programs are single-threaded).
CachedAnswer g_migrate_version;
CachedAnswer g_migrate_config;

// Runs query only on the first call. Every call, the first included, sets errno to what that first
// query left and returns the stored value. With failure_as_zero a failed query (-1) is stored as
// 0, but its errno is still replayed.
std::int64_t cached(CachedAnswer& answer, std::int64_t (*query)(), bool failure_as_zero) {
  if (!answer.filled) {
    std::int64_t value = query();
    answer.error = errno;
    answer.value = failure_as_zero && value == -1 ? 0 : value;
    answer.filled = true;
  }
  errno = answer.error;
  return answer.value;
}

std::int64_t query_version() { return qc_kernel_version(); }
std::int64_t query_config() { return qc_kernel_config(); }

// The record lives on this frame only for the call. The kernel reads both path pointers from it,
// and either may be null.
int send_mapping(QcCommand command, std::uint32_t xid, const char* device_path,
                 const char* target_path, std::uint32_t map_flags) {
  QcMappingRecord record{device_path, target_path, map_flags};
  return narrow(qc_syscall(command, xid, &record));
}

}  // namespace

long qc_syscall(QcCommand command, std::uint32_t id, void* record) {
  // syscall(2) already turns a raw result of -4095..-1 into -1 and errno.
  // Both numbers are passed zero-extended to a full register.
  return syscall(kContextSyscall, static_cast<unsigned long>(command),
                 static_cast<unsigned long>(id), record);
}

std::int32_t qc_kernel_version() {
  return narrow(qc_syscall(QcCommand::kernel_version, kVersionQueryId, nullptr));
}

// The word is cut to 32 bits and then widened with its sign, so a word with bit 31 set comes back
// negative. A failure comes back as -1, like any other result.
std::int64_t qc_kernel_config() {
  return narrow(qc_syscall(QcCommand::kernel_config, 0, nullptr));
}

bool qc_has_feature(unsigned feature) {
  // A question that cannot fail leaves errno as it found it.
  int saved = errno;
  std::int32_t version = qc_kernel_version();
  std::int64_t config = qc_kernel_config();
  errno = saved;
  // Without a version no feature is known. A failed configuration query is read as an empty word,
  // so config_bit features are then absent while version tests still answer.
  if (version == -1) return false;
  if (config == -1) config = 0;
  return qc_feature_present(feature, version, config);
}

std::int32_t qc_get_task_xid(std::int32_t pid) {
  return narrow(qc_syscall(QcCommand::get_task_xid, static_cast<std::uint32_t>(pid), nullptr));
}

int qc_get_ctx_info(std::uint32_t xid, QcInfoRecord* info) {
  // The host context and the watching context always exist, also on a kernel
  // without the extension.
  if (xid == 0 || xid == 1) {
    *info = QcInfoRecord{xid, -1};
    return 0;
  }
  // Zeroed, and copied to *info only on success, so a failed call leaves the caller's record
  // unchanged.
  QcInfoRecord answer{};
  int result = narrow(qc_syscall(QcCommand::get_ctx_info, xid, &answer));
  if (result == -1) return -1;
  *info = answer;
  return result;
}

int qc_get_ctx_name(std::uint32_t xid, std::uint32_t which, char* buffer, std::size_t size) {
  QcNameRecord record{};
  record.which = which;
  if (narrow(qc_syscall(QcCommand::get_ctx_name, xid, &record)) == -1) return -1;
  // For the name "web": size 128 copies 4 bytes, the NUL included; size 3 copies "web" with no
  // NUL; size 0 copies nothing.
  std::size_t limit = size < QC_CTX_NAME_SIZE ? size : QC_CTX_NAME_SIZE;
  const void* nul = std::memchr(record.text, '\0', limit);
  std::size_t count = nul == nullptr ? limit : static_cast<const char*>(nul) - record.text + 1;
  if (count > 0) std::memcpy(buffer, record.text, count);
  return 0;
}

int qc_signal_ctx(std::uint32_t xid, std::int32_t selector, std::int32_t signal) {
  QcSignalRecord record{selector, signal};
  return narrow(qc_syscall(QcCommand::signal_ctx, xid, &record));
}

int qc_wait_exit(std::uint32_t xid) {
  QcWaitRecord record{0, 0};
  return narrow(qc_syscall(QcCommand::wait_exit, xid, &record));
}

int qc_set_mapping(std::uint32_t xid, const char* device_path, const char* target_path,
                   std::uint32_t map_flags) {
  return send_mapping(QcCommand::set_mapping, xid, device_path, target_path, map_flags);
}

int qc_unset_mapping(std::uint32_t xid, const char* device_path, const char* target_path,
                     std::uint32_t map_flags) {
  return send_mapping(QcCommand::unset_mapping, xid, device_path, target_path, map_flags);
}

int qc_set_cflags(std::uint32_t xid, const QcFlagsRecord* flags) {
  // The copy is what the kernel receives, since qc_syscall takes a non-const pointer; the caller's
  // record is only read here.
  QcFlagsRecord copy = *flags;
  return narrow(qc_syscall(QcCommand::set_cflags, xid, &copy));
}

int qc_ctx_migrate(std::uint32_t xid, std::uint64_t migrate_flags) {
  // Both answers are fetched first, so the version's errno must be put back
  // before it is reported.
  std::int64_t version = cached(g_migrate_version, query_version, false);
  // The configuration query that follows sets errno to its own cached error. The version's errno
  // is kept here, so it can be restored if the version failed.
  int version_error = errno;
  std::int64_t config = cached(g_migrate_config, query_config, true);
  if (version == -1) {
    errno = version_error;
    return -1;
  }
  // A configuration word with 0x400 set takes the record route, whatever the version. Without that
  // bit, version 0x10012 sends the plain command, and 0x10011 or lower falls through to ENOSYS. A
  // failed configuration query was stored as 0, so the version alone decides then.
  switch (qc_migrate_route(static_cast<std::int32_t>(version), config)) {
    case QcMigrateRoute::with_record: {
      QcMigrateRecord record{migrate_flags};
      return narrow(qc_syscall(QcCommand::ctx_migrate, xid, &record));
    }
    case QcMigrateRoute::without_record:
      return narrow(qc_syscall(QcCommand::ctx_migrate_plain, xid, nullptr));
    case QcMigrateRoute::unsupported:
      break;
  }
  // Reached only for the unsupported route, where this kernel offers neither migrate command.
  errno = ENOSYS;
  return -1;
}

}  // namespace quarnkit
