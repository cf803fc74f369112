#include <unistd.h>

#include "runtime/runtime.h"

namespace quarnkit {

void write_str(int fd, std::string_view text) {
  // A failing message write changes nothing about what the program does next.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

}  // namespace quarnkit
