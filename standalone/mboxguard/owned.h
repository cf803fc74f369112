// SPDX-License-Identifier: ISC
// What the runner opens or allocates, owned: a descriptor, a string or a
// directory listing that goes when its owner goes. errno is left as it was,
// so every early return reports the error that caused it.
#pragma once
#ifndef QUARNKIT_USES_MBOXGUARD_LOCK
#error "standalone/mboxguard/owned.h: for code that links mboxguard_lock"
#endif

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace mboxguard {

template <typename T, T kNone, void (*kRelease)(T)>
class Owned {
 public:
  explicit Owned(T value = kNone) : value_(value) {}
  ~Owned() { reset(); }
  // Handed on whole (returned from a function); never copied.
  Owned(Owned&& other) noexcept : value_(other.release()) {}

  T get() const { return value_; }
  bool held() const { return value_ != kNone; }
  // Hands the value over to the caller, who releases it.
  T release() { return std::exchange(value_, kNone); }
  // Releases what is held, if anything, and holds `value` instead.
  void reset(T value = kNone) {
    T old = std::exchange(value_, value);
    if (old == kNone) return;
    int saved = errno;
    kRelease(old);
    errno = saved;
  }

 private:
  T value_;
};

inline void close_descriptor(int fd) { close(fd); }
inline void free_text(char* text) { std::free(text); }
inline void close_listing(DIR* listing) { closedir(listing); }
inline void free_vector(char** vector) { std::free(vector); }

// A descriptor, -1 for none.
using Fd = Owned<int, -1, close_descriptor>;
// A string from malloc (strdup and the like), null for none.
using Text = Owned<char*, nullptr, free_text>;
// A directory being listed, null for none.
using Listing = Owned<DIR*, nullptr, close_listing>;
// An array of pointers from malloc, null for none.
using Vector = Owned<char**, nullptr, free_vector>;

}  // namespace mboxguard
