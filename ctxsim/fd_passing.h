// SPDX-License-Identifier: ISC
// Descriptors passed over a local socket, each with a few bytes that say
// what it is: how the command's side of the fork hands the supervisor its
// listener and the entries it made for mount points.
#pragma once
#ifndef QUARNKIT_USES_CTXSIM
#error "ctxsim/fd_passing.h: for the program ctxsim alone"
#endif

#include <string>
#include <string_view>

#include "runtime/owned_fd.h"

namespace ctxsim {

// One message: the descriptor and `data`. 0, or -1 with errno when it was
// not sent whole.
int send_fd(int socket, int fd, std::string_view data);

// One message of send_fd: the descriptor, and its bytes in `data`; -1 when
// the other side has closed or sent something else.
quarnkit::OwnedFd receive_fd(int socket, std::string& data);

}  // namespace ctxsim
