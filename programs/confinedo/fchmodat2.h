// SPDX-License-Identifier: ISC
// fchmodat2(2), Linux 6.6: the first call that changes the mode of what an
// O_PATH descriptor names. C libraries older than the call lack its name;
// its number is the same on every architecture. Shared with the test that
// takes the call away, so both name the same number.
#pragma once
#ifndef QUARNKIT_USES_CONFINEDO_FCHMODAT2
#error "programs/confinedo/fchmodat2.h: for code that links confinedo_fchmodat2"
#endif

#include <sys/syscall.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
