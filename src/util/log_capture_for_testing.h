// Copyright the libvarnelo authors.
//
// Test-only: collects the lines that a piece of code logs, through the same
// hook that feeds the log ring.

#ifndef VARNELO_UTIL_LOG_CAPTURE_FOR_TESTING_H_
#define VARNELO_UTIL_LOG_CAPTURE_FOR_TESTING_H_

#include <string>

#include "util/logging.h"

namespace varnelo::test_support {

// Runs `call` and returns the lines it logged (levels up to Info), each
// ending in a newline. Not for concurrent use: it installs the process's
// one log hook for the duration of the call.
template <typename Call>
std::string LoggedBy(Call call) {
  struct Collector : LogHook {
    void Log(const std::string& line) override { lines += line + "\n"; }
    std::string lines;
  } collector;
  Logging::Get()->SetLogHook(&collector);
  call();
  Logging::Get()->SetLogHook(nullptr);
  return collector.lines;
}

}  // namespace varnelo::test_support

#endif  // VARNELO_UTIL_LOG_CAPTURE_FOR_TESTING_H_
