// SPDX-License-Identifier: ISC
// The loader on arbitrary file contents: it never crashes, every accepted
// description keeps its test inside the head, and numbers read exactly as
// strtol reads them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "programs/unpackprobe/descriptions.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255, 255};

namespace up = quarnkit::unpackprobe;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int quiet_fd() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("descriptions", MFD_CLOEXEC);
  check(fd != -1);
  check(write(fd, data, size) == static_cast<ssize_t>(size));
  lseek(fd, 0, SEEK_SET);
  up::DescriptionList list;
  int status = up::load_descriptions_from(fd, "fuzz", list, quiet_fd());
  check(status == 0 || status == -1);
  for (const up::Description* d = list.first; d != nullptr; d = d->next) {
    check(d->offset >= 0 && d->length <= up::kHeadSize &&
          static_cast<std::uint64_t>(d->offset) + d->length <= up::kHeadSize);
    std::uint32_t kind = up::kind_of(d->type);
    check(kind == up::kKindString || (kind == up::kKindShort && d->length == 2) ||
          (kind == up::kKindLong && d->length == 4));
    check(d->command[d->command_length] == '\0');
  }
  up::release_descriptions(list);

  // The input's first line, read as a number field, against strtol.
  std::string field(reinterpret_cast<const char*>(data), size);
  field = field.substr(0, field.find_first_of(std::string("\0\t\n", 3)));
  check(up::read_number(field) == std::strtol(field.c_str(), nullptr, 0));
  unsigned char decoded[up::kWindowSize];
  if (field.size() <= sizeof decoded) check(up::decode_escapes(field, decoded) <= field.size());
  return 0;
}
