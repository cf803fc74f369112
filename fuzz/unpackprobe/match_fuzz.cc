// SPDX-License-Identifier: ISC
// The matcher on arbitrary heads: it never reads outside the head and
// returns the first description that a plain reading of each test accepts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "programs/unpackprobe/descriptions.h"
#include "runtime/runtime.h"

const quarnkit::ProgramIdentity quarnkit::kProgram{"unpackprobe: ", 255, 255};

namespace up = quarnkit::unpackprobe;

namespace {

// Every type, both ends of the head, strings with zero bytes.
constexpr std::string_view kDescriptions =
    "0\tstring\t\\037\\213\tgzip -dc\t1\n"
    "0\tbeshort\t0x425a\tbe short\t0\n"
    "1\tleshort\t0x7a5a\tle short\t0\n"
    "2\tshort\t0x0068\thost short\t0\n"
    "3\tbelong\t0x01020304\tbe long\t0\n"
    "5\tlelong\t0xfd2fb528\tle long\t0\n"
    "7\tlong\t0\thost long\t0\n"
    "257\tstring\tustar\\0\ttar\t0\n"
    "4093\tstring\ta\\0b\tend\t0\n"
    "4094\tbeshort\t0x4141\tlast short\t0\n"
    "4092\tbelong\t0x41414141\tlast long\t0\n";

void check(bool condition) {
  if (!condition) std::abort();
}

const up::DescriptionList& descriptions() {
  static up::DescriptionList list = [] {
    up::DescriptionList loaded;
    int fd = memfd_create("descriptions", MFD_CLOEXEC);
    check(write(fd, kDescriptions.data(), kDescriptions.size()) == static_cast<ssize_t>(kDescriptions.size()));
    lseek(fd, 0, SEEK_SET);
    check(up::load_descriptions_from(fd, "fuzz", loaded, 2) == 0);
    return loaded;
  }();
  return list;
}

// Reads the bytes one by one in the type's order, as the file format says.
bool holds(const up::Description& d, const unsigned char* head) {
  const unsigned char* at = head + d.offset;
  if (up::kind_of(d.type) == up::kKindString) {
    for (std::uint64_t i = 0; i < d.length; ++i)
      if (at[i] != d.bytes[i]) return false;
    return true;
  }
  std::uint64_t value = 0;
  bool big = (d.type & up::kBigEndianFlag) != 0;  // x86-64: no flag means little-endian
  for (std::uint64_t i = 0; i < d.length; ++i) value |= std::uint64_t{at[i]} << (8 * (big ? d.length - 1 - i : i));
  return value == d.number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized head, so the sanitizer sees any read beyond it.
  std::vector<unsigned char> head(up::kHeadSize, 0);
  std::memcpy(head.data(), data, size < head.size() ? size : head.size());
  const up::DescriptionList& list = descriptions();
  const up::Description* expected = nullptr;
  for (const up::Description* d = list.first; d != nullptr && expected == nullptr; d = d->next)
    if (holds(*d, head.data())) expected = d;
  check(up::match_descriptions(list, up::Head(head.data(), head.size())) == expected);
  return 0;
}
