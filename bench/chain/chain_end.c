// SPDX-License-Identifier: ISC
/* The end of a chain whose peak resident memory is measured. The kernel keeps
 * a process's high-water mark across exec, so the chain's peak is the larger
 * of its links' peaks; this end maps next to nothing (no C library, no stack
 * set-up beyond the kernel's), so the peak is that of the link before it. */
#include <sys/syscall.h>

#if defined(__x86_64__)
__attribute__((noreturn)) void _start(void) {
  __asm__ volatile("syscall" : : "a"(SYS_exit_group), "D"(0) : "rcx", "r11", "memory");
  __builtin_unreachable();
}
#elif defined(__aarch64__)
__attribute__((noreturn)) void _start(void) {
  register long number __asm__("x8") = SYS_exit_group;
  register long status __asm__("x0") = 0;
  __asm__ volatile("svc #0" : : "r"(number), "r"(status) : "memory");
  __builtin_unreachable();
}
#else
#error "chain_end: add the exit system call for this architecture"
#endif
