// SPDX-License-Identifier: ISC
// fchmodat2(2), Linux 6.6: the first call that changes the mode of what an
// O_PATH descriptor names. C libraries older than the call lack its name;
// its number is the same on every architecture. Shared with the test that
// takes the call away, so both name the same number.
#pragma once

#include <sys/syscall.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
