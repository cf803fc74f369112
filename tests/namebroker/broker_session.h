// SPDX-License-Identifier: ISC
// A conversation with a running namebroker, the way its starter holds one:
// requests on the broker's descriptor 0, answers from 1, ready marks from 3.
// The broker runs under ctxsim, whose call log the session keeps.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace quarnkit::testing {

struct BrokerStart {
  std::vector<std::string> ctxsim_options;  // before "--"
  std::vector<std::string> broker_options;  // after the program name
  std::function<void()> before_exec = {};   // runs in the child just before exec
};

struct BrokerEnd {
  int exit_status = -1;  // -1 when a signal ended it or it did not end in time
  std::string err;
};

class BrokerSession {
 public:
  explicit BrokerSession(const BrokerStart& start);
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // The next byte on the marks pipe, or "" when none came in time or the
  // pipe was closed.
  std::string next_mark();
  void send(const std::string& bytes);
  // Up to `size` bytes of answer; fewer when none came in time.
  std::string read_answer(std::size_t size);
  // Sends a request and returns its answer of `size` bytes, after which the
  // broker must be ready again.
  std::string exchange(const std::string& request, std::size_t size);
  // Ends the request stream and waits for the started process (ctxsim) and,
  // to the end of its standard error, for everything that holds it.
  BrokerEnd finish();
  // Waits for the started process (ctxsim, which ends with its command)
  // without ending the request stream; its exit status, or -1.
  int wait_started();

  pid_t started_pid() const { return pid_; }
  // ctxsim's log lines so far, each without its "pid" member.
  std::vector<std::string> logged_calls() const;
  // The process that made the first logged call (the broker before any fork).
  pid_t first_caller() const;
  // The inode of the marks pipe, as /proc/<pid>/fd shows it: "pipe:[N]".
  std::string marks_pipe_name() const;

 private:
  ScratchDir scratch_;
  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  int marks_ = -1;
  int errors_ = -1;
  bool reaped_ = false;
  int started_status_ = -1;
};

// The value of one line of /proc/<pid>/status ("Uid", "Groups", ...), or
// "<gone>" when the process has no such file.
std::string proc_status_line(pid_t pid, const std::string& key);

// Whether the process holds a descriptor naming `object` ("pipe:[N]").
bool process_holds(pid_t pid, const std::string& object);

}  // namespace quarnkit::testing
