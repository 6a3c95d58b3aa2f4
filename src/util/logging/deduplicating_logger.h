// Copyright the libvarnelo authors.
//
// Folds repeats of the same message into one summary line:
//   " `-> suppressed previous message 4 times"
// written when a different message arrives, at every 100th repeat, or at a
// periodic or final flush.

#ifndef VARNELO_UTIL_LOGGING_DEDUPLICATING_LOGGER_H_
#define VARNELO_UTIL_LOGGING_DEDUPLICATING_LOGGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging/logger.h"

namespace varnelo {

// Thread-safety: mu_ is held for the whole of Log, including the call to
// next_, which serialises every write to the sinks behind it.
class DeduplicatingLogger : public Logger {
 public:
  explicit DeduplicatingLogger(std::unique_ptr<Logger> next);

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason reason) override;

 private:
  void LogSuppressedUnmutexed() REQUIRES(mu_);
  void LogSuppressedIfRoundCountUnmutexed() REQUIRES(mu_);
  void LogSuppressedIfPendingUnmutexed() REQUIRES(mu_);

  const std::unique_ptr<Logger> next_;
  Mutex mu_;
  uint64_t last_hash_ GUARDED_BY(mu_) = 0;  // 0: none
  uint32_t repeat_count_ GUARDED_BY(mu_) = 0;
  int repeat_level_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_DEDUPLICATING_LOGGER_H_
