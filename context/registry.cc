// SPDX-License-Identifier: ISC
// The guest registry lookups. Paths are built in fixed buffers on the stack;
// only qc_quarnDirOfCtx allocates, for the text it hands back.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "context/qc.h"
#include "context/registry.h"
#include "quarnkit/build_settings.h"
#include "runtime/runtime.h"

namespace quarnkit {
namespace {

constexpr std::size_t kContextNameBuffer = 128;

// A path assembled from pieces; one that would not fit is refused as the
// kernel would refuse it.
class PathText {
 public:
  PathText& operator<<(std::string_view piece) {
    if (piece.size() >= sizeof text_ - length_) {
      too_long_ = true;
    } else {
      std::memcpy(text_ + length_, piece.data(), piece.size());
      length_ += piece.size();
      text_[length_] = '\0';
    }
    return *this;
  }
  // Null, with errno ENAMETOOLONG, when the pieces did not fit.
  const char* c_str() const {
    if (too_long_) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    return text_;
  }

 private:
  char text_[PATH_MAX] = {};
  std::size_t length_ = 0;
  bool too_long_ = false;
};

bool stat_is(const PathText& path, mode_t type) {
  const char* text = path.c_str();
  struct stat st;
  return text != nullptr && stat(text, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool is_symlink(const PathText& path) {
  const char* text = path.c_str();
  struct stat st;
  return text != nullptr && lstat(text, &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const PathText& path) {
  const char* text = path.c_str();
  return text != nullptr && access(text, F_OK) == 0;
}

// The configuration directory a name or path selector stands for.
PathText config_dir(const RegistryRoots& roots, const char* id, QcCfgStyle style) {
  PathText dir;
  if (style == QcCfgStyle::CfgByName) dir << roots.conf_dir;
  dir << id;
  return dir;
}

std::int32_t read_number_file(const PathText& path) {
  const char* text = path.c_str();
  return text == nullptr ? -1 : qc_readNumberFile(text);
}

std::unique_ptr<char[]> copy_text(std::string_view text) {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[text.size() + 1]);
  if (copy) {
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

// Whether the guest in `dir` really runs in context `xid`: the context
// exists and the kernel's name for it, or its reverse link, leads back to
// `dir`.
bool runs_in(const RegistryRoots& roots, const char* dir, std::uint32_t xid) {
  QcInfoRecord info;
  if (qc_get_ctx_info(xid, &info) == -1 && errno == ESRCH) return false;
  std::unique_ptr<char[]> owner = qc_quarnDirOfCtx(roots, xid);
  return owner != nullptr && qc_sameQuarn(dir, owner.get()) == 0;
}

constexpr RegistryRoots kDefaultRoots{kConfDir, kStateDir};

}  // namespace

std::int32_t qc_readNumberFile(const char* path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // file is then refused by its type before anything is read.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) return -1;
  struct stat info;
  int refused = 0;
  if (fstat(fd, &info) == -1) {
    refused = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refused = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  if (refused != 0) {
    close(fd);
    errno = refused;
    return -1;
  }
  std::int32_t result = -1;
  char buffer[QC_NUMBER_FILE_MAX + 1];
  off_t size = lseek(fd, 0, SEEK_END);
  if (size != -1 && size > static_cast<off_t>(QC_NUMBER_FILE_MAX)) errno = EFBIG;
  if (size != -1 && size <= static_cast<off_t>(QC_NUMBER_FILE_MAX) &&
      lseek(fd, 0, SEEK_SET) != -1) {
    // One byte more than the size, so a file that grew meanwhile shows.
    ssize_t count;
    do {
      count = read(fd, buffer, static_cast<std::size_t>(size) + 1);
    } while (count == -1 && errno == EINTR);
    if (count != -1 && count != size) errno = EINVAL;
    if (count == size) {
      std::int32_t number = -1;
      if (qc_parseNumberFile(std::string_view(buffer, static_cast<std::size_t>(count)), &number) == 0) result = number;
    }
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

QcCfgStyle qc_detectCfgStyle(const RegistryRoots& roots, const char* id) {
  QcCfgStyle style = QcCfgStyle::CfgUnknown;
  if (qc_isPathSelector(id)) {
    PathText qdir;
    qdir << id << "/" << kRootEntry;
    // A dangling qdir link still marks a directory configured by path.
    if (stat_is(qdir, S_IFDIR) || is_symlink(qdir)) style = QcCfgStyle::CfgByPath;
  } else {
    PathText qdir, legacy_root, legacy_conf;
    qdir << roots.conf_dir << id << "/" << kRootEntry;
    legacy_root << roots.state_dir << id;
    legacy_conf << roots.conf_dir << id << kLegacyConfSuffix;
    if (stat_is(qdir, S_IFDIR)) {
      style = QcCfgStyle::CfgByName;
    } else if (stat_is(legacy_root, S_IFDIR) && stat_is(legacy_conf, S_IFREG)) {
      style = QcCfgStyle::CfgOldStyle;
    }
  }
  if (style == QcCfgStyle::CfgByName || style == QcCfgStyle::CfgByPath) {
    PathText marker = config_dir(roots, id, style);
    marker << "/" << kLegacyMarkerEntry;
    if (exists(marker)) style = QcCfgStyle::CfgOldStyle;
  }
  return style;
}

std::int32_t qc_getQuarnCtx(const RegistryRoots& roots, const char* id, bool honour_static) {
  // Several steps may fail without touching errno (a legacy marker, an
  // unconfirmed run file, a file holding -1); such a failure is reported
  // as "no such context" rather than with a stale or zero error.
  errno = 0;
  std::int32_t result = -1;
  QcCfgStyle style = qc_detectCfgStyle(roots, id);
  if (style == QcCfgStyle::CfgByName || style == QcCfgStyle::CfgByPath) {
    // The detection's probes for entries that need not exist (the legacy
    // marker) are no failure of the lookup.
    errno = 0;
    PathText dir = config_dir(roots, id, style);
    PathText run = dir, context = dir;
    run << "/" << kRunLinkEntry;
    context << "/" << kStaticContextEntry;
    std::int32_t running = read_number_file(run);
    const char* dir_text = dir.c_str();
    if (running != -1 && dir_text != nullptr &&
        runs_in(roots, dir_text, static_cast<std::uint32_t>(running))) {
      result = running;
    } else if (honour_static) {
      result = read_number_file(context);
    }
  }
  if (result == -1 && errno == 0) errno = ESRCH;
  return result;
}

std::int32_t qc_xidopt2xid(const RegistryRoots& roots, const char* selector, bool honour_static,
                           const char** error_label) {
  static constexpr const char* kTaskLabel = "qc_get_task_xid()";
  static constexpr const char* kLookupLabel = "qc_getQuarnCtx";
  std::int32_t result;
  const char* label = kLookupLabel;
  if (std::strcmp(selector, "self") == 0) {
    result = qc_get_task_xid(0);
    label = kTaskLabel;
  } else if (selector[0] == ':') {
    // The colon forces a name lookup, also for names made of digits.
    result = qc_getQuarnCtx(roots, selector + 1, honour_static);
  } else if (int parsed = qc_parseSelectorNumber(selector, &result); parsed == 0 || errno == ERANGE) {
    label = kTaskLabel;
    // No kernel call is made, so the error must be set here: ERANGE from
    // the reading of a number beyond any context id, EINVAL for -1 itself.
    if (parsed == -1) {
      result = -1;
    } else if (result == -1) {
      errno = EINVAL;
    }
  } else {
    result = qc_getQuarnCtx(roots, selector, honour_static);
  }
  if (result == -1 && error_label != nullptr) *error_label = label;
  return result;
}

std::unique_ptr<char[]> qc_quarnDirOfCtx(const RegistryRoots& roots, std::uint32_t xid) {
  if (qc_has_feature(QC_FEAT_MIGRATE)) {
    // Zeroed, so a name the kernel left unterminated still ends.
    char name[kContextNameBuffer] = {};
    if (qc_get_ctx_name(xid, 0, name, sizeof name) != -1) return copy_text(name);
  }
  char digits[kDecimalBufferSize];
  std::size_t count = fmt_u32(digits, xid);
  PathText link;
  link << roots.conf_dir << kReverseLinkDir << std::string_view(digits, count);
  const char* text = link.c_str();
  return copy_text(text == nullptr ? std::string_view() : std::string_view(text));
}

int qc_sameQuarn(const char* a, const char* b) {
  struct stat first, second;
  if (stat(a, &first) == -1 || stat(b, &second) == -1) return std::strcmp(a, b) == 0 ? 0 : 1;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino ? 0 : 1;
}

QcCfgStyle qc_detectCfgStyle(const char* id) { return qc_detectCfgStyle(kDefaultRoots, id); }

std::int32_t qc_getQuarnCtx(const char* id, bool honour_static) {
  return qc_getQuarnCtx(kDefaultRoots, id, honour_static);
}

std::int32_t qc_xidopt2xid(const char* selector, bool honour_static, const char** error_label) {
  return qc_xidopt2xid(kDefaultRoots, selector, honour_static, error_label);
}

std::unique_ptr<char[]> qc_quarnDirOfCtx(std::uint32_t xid) {
  return qc_quarnDirOfCtx(kDefaultRoots, xid);
}

}  // namespace quarnkit
