// SPDX-License-Identifier: ISC
// The context system call: the qc_ wrappers around the kernel extension's one
// multiplexed system call, its argument records and the feature test.
//
// Every wrapper returns -1 with errno set when the kernel refuses the call
// (on a kernel without the extension: always) and prints nothing; the
// program decides how to report it.
#pragma once
#ifndef QUARNKIT_USES_CONTEXT
#error "context/qc.h: for code that links quarnkit_context"
#endif

#include <cstddef>
#include <cstdint>

namespace quarnkit {

// ---- Commands -------------------------------------------------------------

// A command word: category << 24 | number << 16 | version.
constexpr std::uint32_t qc_command(std::uint32_t category, std::uint32_t number,
                                   std::uint32_t version) {
  return category << 24 | number << 16 | version;
}

// The commands the suite sends.
enum class QcCommand : std::uint32_t {
  kernel_version = qc_command(0, 0, 0),
  kernel_config = qc_command(0, 1, 0),
  get_ctx_name = qc_command(2, 2, 0),
  set_mapping = qc_command(6, 1, 0),
  unset_mapping = qc_command(6, 2, 0),
  ctx_migrate_plain = qc_command(11, 1, 0),  // older kernels: no record
  ctx_migrate = qc_command(11, 1, 1),        // with a migrate record
  signal_ctx = qc_command(12, 1, 0),
  get_task_xid = qc_command(46, 1, 0),
  get_ctx_info = qc_command(46, 5, 0),
  wait_exit = qc_command(48, 99, 0),
  set_cflags = qc_command(52, 2, 0),
};

// ---- Argument records (native byte order; layout checked in syscall.cc) ---

inline constexpr std::size_t QC_CTX_NAME_SIZE = 65;

struct QcNameRecord {
  std::uint32_t which;          // 0: the context's name
  char text[QC_CTX_NAME_SIZE];  // NUL-terminated text filled by the kernel
};

struct QcMappingRecord {
  const char* device_path;  // may be null
  const char* target_path;  // may be null
  std::uint32_t map_flags;
};

struct QcMigrateRecord {
  std::uint64_t migrate_flags;
};

struct QcSignalRecord {
  std::int32_t selector;
  std::int32_t signal;
};

struct QcInfoRecord {
  std::uint32_t ctx;
  std::int32_t first_pid;
};

struct QcWaitRecord {
  std::int32_t first;
  std::int32_t second;
};

struct QcFlagsRecord {
  std::uint64_t values;
  std::uint64_t change_mask;
};

// Device-mapping flags; other bits go to the kernel unchanged.
inline constexpr std::uint32_t QC_MAP_CREATE = 0x1;
inline constexpr std::uint32_t QC_MAP_OPEN = 0x2;
inline constexpr std::uint32_t QC_MAP_REMAP = 0x10;

// Configuration bit: the migrate command with a flags record is available.
inline constexpr std::int64_t QC_CFG_MIGRATE_RECORD = 0x400;

// ---- Features ---------------------------------------------------------------

inline constexpr unsigned QC_FEAT_MIGRATE = 4;
inline constexpr unsigned QC_FEAT_REMOUNT = 15;

// The feature test as a pure function of the interface version and the
// configuration word (the table lives in features.cc). Feature numbers above
// the table are absent.
bool qc_feature_present(unsigned feature, std::int32_t version, std::int64_t config);

// How qc_ctx_migrate moves a process on a kernel of this version and
// configuration.
enum class QcMigrateRoute { with_record, without_record, unsupported };
QcMigrateRoute qc_migrate_route(std::int32_t version, std::int64_t config);

// ---- The wrappers -----------------------------------------------------------

// The raw system call: -1 with errno for a result of -4095..-1, otherwise
// the kernel's result.
long qc_syscall(QcCommand command, std::uint32_t id, void* record);

std::int32_t qc_kernel_version();
// The 32-bit configuration word widened with its sign.
std::int64_t qc_kernel_config();
// Asks the kernel afresh on every call; never fails (false when the version
// query fails) and leaves errno alone.
bool qc_has_feature(unsigned feature);

// The context of a process; pid 0 is the caller.
std::int32_t qc_get_task_xid(std::int32_t pid);
// Contexts 0 and 1 are answered here, without a kernel call: ctx = xid,
// first_pid = -1. A context that does not exist fails with ESRCH.
int qc_get_ctx_info(std::uint32_t xid, QcInfoRecord* info);
// Copies at most min(size, 65) bytes of the name, through its first NUL;
// the buffer is untouched when the call fails.
int qc_get_ctx_name(std::uint32_t xid, std::uint32_t which, char* buffer, std::size_t size);
int qc_signal_ctx(std::uint32_t xid, std::int32_t selector, std::int32_t signal);
// Blocks until the context has ended; a signal interrupts it with EINTR.
int qc_wait_exit(std::uint32_t xid);
int qc_set_mapping(std::uint32_t xid, const char* device_path, const char* target_path,
                   std::uint32_t map_flags);
int qc_unset_mapping(std::uint32_t xid, const char* device_path, const char* target_path,
                     std::uint32_t map_flags);
int qc_set_cflags(std::uint32_t xid, const QcFlagsRecord* flags);
// Moves the calling process into the context. The version and configuration
// are asked once per process and remembered, errno included.
int qc_ctx_migrate(std::uint32_t xid, std::uint64_t migrate_flags);

}  // namespace quarnkit
