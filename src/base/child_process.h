// Copyright the libvarnelo authors.
//
// Runs an external program and collects what it writes.
//
// The program is started from an argument vector, never through a shell,
// so no text in the arguments can change what runs. Only the child's
// standard output and standard error are the library's descriptors in the
// child: everything the library opens is close-on-exec. Standard input and
// the application's inheritable descriptors are passed on as they are.
//
// Thread-safety: any thread may call ExecAndGetOutput; calls are
// independent. The call blocks until the result is known.

#ifndef VARNELO_BASE_CHILD_PROCESS_H_
#define VARNELO_BASE_CHILD_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {

struct ExecResult {
  // Everything the program wrote to its standard error.
  std::string error_output;
  // Everything the program wrote to its standard output.
  std::string output;
  // The program's exit status (0 to 255); 128 plus the signal number when a
  // signal ended it; otherwise the error number of the step that failed,
  // or ETIMEDOUT (110) when the time limit ran out. Both texts are empty
  // unless the program was collected or could not be executed.
  int32_t code = 0;
};

// Runs command[0], looked up in PATH, with `command` as its argument list.
// `time_limit_s` bounds the whole call, including the wait for the
// program's end (0: no limit); a program still running when the call gives
// up gets SIGTERM, then SIGKILL half a second later, and is reaped.
// An empty command is a programming error that ends the process.
ExecResult ExecAndGetOutput(const std::vector<std::string>& command,
                            int time_limit_s);

}  // namespace varnelo

#endif  // VARNELO_BASE_CHILD_PROCESS_H_
