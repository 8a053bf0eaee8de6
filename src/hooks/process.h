// Starting one program for an event command: an argument vector (never a
// shell), extra environment entries, optional standard input, standard
// output and error captured together up to a bound, and a time limit after
// which the program's whole process group is killed.
//
// The child gets its own process group, default signal handling and mask,
// and no descriptor of ours beyond 0, 1 and 2 (listening sockets and key
// files stay here).
// Uses: base. Thread safety: RunProgram may run on several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace varuzozor::hooks::internal {

struct ProgramPlan {
  std::string path;               // absolute; also the program's argv[0]
  std::vector<std::string> args;  // argv[1...]
  // "NAME=value" entries added after the inherited environment; an inherited
  // entry of the same name is left out, so these win.
  std::vector<std::string> env;
  bool with_stdin = false;  // otherwise the input is empty
  std::string stdin_data;
  std::chrono::milliseconds limit{30000};
  // Readable (e.g. an eventfd) once the program must be killed at once; -1: none.
  int stop_fd = -1;
  std::size_t capture_max = 4096;
  // How long to wait for the output to close after the program ended.
  std::chrono::milliseconds drain{2000};
};

struct ProgramOutcome {
  base::Status start_error;  // set when the program could not be started
  bool exited = false;       // ended with an exit code
  int exit_code = -1;
  int signal = 0;          // the signal that ended it, when one did
  bool timed_out = false;  // killed at the time limit
  bool stopped = false;    // killed through stop_fd
  bool abandoned = false;  // the output stayed open after the end
  std::string output;      // the first capture_max bytes of standard output and error
  std::chrono::milliseconds duration{0};
};

ProgramOutcome RunProgram(const ProgramPlan& plan);

}  // namespace varuzozor::hooks::internal
