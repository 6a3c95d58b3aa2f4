// Copyright the libvarnelo authors.
//
// Writes lines to a C stream: the log file or standard output. On a
// terminal the message (not the prefix) is coloured by level, or, in
// rainbow mode, by a rotating colour.

#ifndef VARNELO_UTIL_LOGGING_FILE_LOGGER_H_
#define VARNELO_UTIL_LOGGING_FILE_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging/logger.h"

namespace varnelo {

// Thread-safety: each line is one fputs call, so lines of different
// threads do not interleave. mu_ keeps a close (after a failure, or at
// shut-down) from pulling the stream away under a concurrent write.
class FileLogger : public Logger {
 public:
  // Takes the stream over; standard output and standard error are never
  // closed.
  FileLogger(FILE* file, bool rainbow);
  ~FileLogger() override;

  // The first failed write or flush switches the sink off for good,
  // closes the stream and throws LoggerPermanentFailureException.
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason reason) override;

  void Close();

 private:
  [[noreturn]] void FailUnmutexed(const std::string& what) REQUIRES(mu_);
  void CloseUnmutexed() REQUIRES(mu_);

  const bool is_terminal_;
  const bool rainbow_;
  std::atomic<int32_t> line_counter_{0};
  Mutex mu_;
  FILE* file_ GUARDED_BY(mu_);
};

// "<errno>: <system text>".
std::string LoggingErrnoToString(int error);

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_FILE_LOGGER_H_
