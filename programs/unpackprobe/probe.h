// SPDX-License-Identifier: ISC
// Probing one file: its head is matched against the descriptions, and a
// wrapper's decoded contents, produced by the agent, are matched again.
#pragma once
#ifndef QUARNKIT_USES_UNPACKPROBE_CORE
#error "programs/unpackprobe/probe.h: for code that links unpackprobe_core"
#endif

#include "programs/unpackprobe/descriptions.h"
#include "quarnkit/build_settings.h"

namespace quarnkit::unpackprobe {

// The program that decodes a wrapper: started with the first match's command
// text as its one argument, the file on its standard input and a pipe on its
// standard output.
inline constexpr const char kAgentPath[] = QUARNKIT_PKGLIBDIR "unpackprobe-agent";

// Of the agent's output only this much is read, so the last byte of its head
// is always zero.
inline constexpr std::size_t kAgentOutputLimit = kHeadSize - 1;

struct ProbeResult {
  const Description* first = nullptr;   // what the file's own head matched
  const Description* second = nullptr;  // what the agent's output matched (first chained only)
};

// Fills `result` for the file at `path`. Returns 0, or -1 when the file has
// no head: it was empty when opened, or reading it failed (a directory);
// reported on standard error as "mmap(): ...".
// Open, status, seek, pipe, fork, read and close failures are fatal.
int probe_file(const DescriptionList& list, const char* path, ProbeResult& result);

}  // namespace quarnkit::unpackprobe
