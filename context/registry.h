// SPDX-License-Identifier: ISC
// The guest registry and context selectors: turning "self", a number or a
// guest's name into a context id, reading the registry's number files, and
// telling which guest a running context belongs to.
//
// Every lookup reads the registry and asks the kernel afresh; failures are
// -1 (or null) with errno left by the failing step, and nothing is printed.
#pragma once
#ifndef QUARNKIT_USES_CONTEXT
#error "context/registry.h: for code that links quarnkit_context"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quarnkit {

enum class QcCfgStyle : int {
  CfgUnknown = 0,
  CfgOldStyle = 2,
  CfgByName = 3,  // a guest name below the configuration root
  CfgByPath = 4,  // the path of a configuration directory
};

// ---- The registry's names ------------------------------------------------
// Entries of a guest's configuration directory (QUARN_DIR + "/" + name).
inline constexpr std::string_view kRootEntry = "qdir";          // the guest's root; marks the current style
inline constexpr std::string_view kLegacyMarkerEntry = "legacy";  // any entry: the guest is of the legacy style
inline constexpr std::string_view kRunLinkEntry = "run";         // link to the run file, written at every start
inline constexpr std::string_view kStaticContextEntry = "context";  // number file: the configured context
// A legacy guest N's configuration file below the configuration root.
inline constexpr std::string_view kLegacyConfSuffix = ".conf";
// Below the configuration root: one link a context number, back to the
// configuration directory of the guest running in it.
inline constexpr std::string_view kReverseLinkDir = ".defaults/run.rev/";

// Number files (the run file and "context") hold at most this many bytes.
inline constexpr std::size_t QC_NUMBER_FILE_MAX = 50;

// The contents of a number file as a context id in *value: 0, or -1 with
// errno telling why the file counts as absent: EFBIG (longer than
// QC_NUMBER_FILE_MAX), EINVAL (anything but a line feed right after the
// number) or ERANGE (a number that fits no 32-bit context id). Nothing but a
// line feed (or no byte at all) reads as 0. The text ends at its first NUL,
// as a C string does.
int qc_parseNumberFile(std::string_view bytes, std::int32_t* value);

// A selector that is a number: leading white space and a sign, at least one
// digit, then the end or a line feed. 0 with the number in *value, or -1
// with errno EINVAL (no such number: a name or a path) or ERANGE (a number
// that fits no 32-bit context id).
int qc_parseSelectorNumber(std::string_view text, std::int32_t* value);

// A selector beginning with "/", "./" or "../" names a configuration
// directory; any other text is a guest name.
bool qc_isPathSelector(std::string_view text);

// The number held by the number file at `path`, or -1. Anything but a
// regular file (a FIFO, a device, a directory) counts as absent and is never
// read, so that no file placed there can block the lookup.
std::int32_t qc_readNumberFile(const char* path);

QcCfgStyle qc_detectCfgStyle(const char* id);

// The context id of the guest named (or whose directory is) `id`: its run
// file's number when the kernel confirms the guest runs there, otherwise,
// with honour_static, its "context" file's number; -1 if neither.
std::int32_t qc_getQuarnCtx(const char* id, bool honour_static);

// Resolves a context selector. On -1, stores in *error_label (when not null)
// the label of the step that failed: "qc_get_task_xid()" or "qc_getQuarnCtx".
std::int32_t qc_xidopt2xid(const char* selector, bool honour_static, const char** error_label);

// A newly allocated text naming the configuration directory of the guest
// running in the context: the context's name where the kernel keeps names,
// otherwise the path of its reverse link. Null only when memory is exhausted.
std::unique_ptr<char[]> qc_quarnDirOfCtx(std::uint32_t xid);

// 0 when both paths reach the same directory (links followed); when either
// cannot be reached, 0 only if the texts are identical. Non-zero otherwise,
// as a comparison answers: callers of the registry's interface test for 0.
int qc_sameQuarn(const char* a, const char* b);

// ---- The registry's roots -------------------------------------------------
// The lookups above use the build's configuration and state directories.
// These variants take the roots explicitly, so a registry can be examined
// (and tested) anywhere; each root ends in a slash.
struct RegistryRoots {
  std::string_view conf_dir;   // guests' configuration directories
  std::string_view state_dir;  // legacy guest roots
};

QcCfgStyle qc_detectCfgStyle(const RegistryRoots& roots, const char* id);
std::int32_t qc_getQuarnCtx(const RegistryRoots& roots, const char* id, bool honour_static);
std::int32_t qc_xidopt2xid(const RegistryRoots& roots, const char* selector, bool honour_static,
                           const char** error_label);
std::unique_ptr<char[]> qc_quarnDirOfCtx(const RegistryRoots& roots, std::uint32_t xid);

}  // namespace quarnkit
