// Copyright the libvarnelo authors.
//
// The head of the sink chain. Until ReplayInto installs the real chain it
// stores lines; afterwards it passes them straight through.

#ifndef VARNELO_UTIL_LOGGING_BUFFERED_LOGGER_H_
#define VARNELO_UTIL_LOGGING_BUFFERED_LOGGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging/logger.h"

namespace varnelo {

// Thread-safety: mu_ guards the store. next_ is published by an exchange
// while mu_ is held and read without it afterwards, so a line logged during
// the replay is either replayed or passed on, never lost or reordered.
class BufferedLogger : public Logger {
 public:
  // A process that logs a lot before set-up (or never sets logging up)
  // must not grow without bound: beyond these limits the oldest stored
  // lines are dropped and counted.
  static constexpr size_t kDefaultMaxRecords = 10000;
  static constexpr size_t kDefaultMaxBytes = 4 << 20;

  BufferedLogger() : BufferedLogger(kDefaultMaxRecords, kDefaultMaxBytes) {}
  BufferedLogger(size_t max_records, size_t max_bytes);
  ~BufferedLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason reason) override;

  // Passes every stored line, oldest first, to the logger and makes it the
  // successor (once; a later call changes nothing). When lines were dropped, a
  // Warning saying how many comes first. A sink failure does not stop the
  // replay: the first one is returned as text for the caller to report.
  std::optional<std::string> ReplayInto(std::unique_ptr<Logger> logger);

  // The successor, or null while storing.
  Logger* next() const { return next_.load(); }
  uint64_t dropped() const;

 private:
  struct BufferedRecord {
    std::string extra;
    std::string message;
    std::string prefix;
    int line;
    const char* function;
    const char* file;
    int level;
  };

  static size_t SizeOf(const BufferedRecord& record);

  const size_t max_records_;
  const size_t max_bytes_;
  mutable Mutex mu_;
  std::atomic<Logger*> next_{nullptr};
  std::deque<BufferedRecord> records_ GUARDED_BY(mu_);
  size_t stored_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_BUFFERED_LOGGER_H_
