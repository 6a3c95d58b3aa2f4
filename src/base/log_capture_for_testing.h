// Copyright the libvarnelo authors.
//
// Test-only: collects the lines that a piece of code logs (levels up to
// Info, as the log ring sees them), then passes them on to the backend
// that was installed before.

#ifndef VARNELO_BASE_LOG_CAPTURE_FOR_TESTING_H_
#define VARNELO_BASE_LOG_CAPTURE_FOR_TESTING_H_

#include <mutex>
#include <string>

#include "base/log.h"

namespace varnelo::test_support {

// Runs `call` and returns the lines it logged, each ending in a newline.
// Neither for concurrent nor for nested calls: it installs the process's one
// log backend for the duration of the call. Lines that other threads log
// meanwhile are collected too. The collector itself lives as long as the
// process, as a backend must: a thread that took it as the backend just before
// the call ended may still write to it afterwards, and then only passes its
// line on.
template <typename Call>
std::string LoggedBy(Call call) {
  struct Collector : LogBackend {
    void Write(int level, const char* file, const char* function, int line,
               const std::string& prefix, const std::string& message,
               const std::string& extra) override {
      LogBackend* to = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (collecting && level < kLogDebug) lines += prefix + message + "\n";
        to = next;
      }
      if (to != nullptr && level > kLogEmergency) {
        to->Write(level, file, function, line, prefix, message, extra);
      }
    }
    std::mutex mutex;
    bool collecting = false;     // guarded by mutex
    LogBackend* next = nullptr;  // guarded by mutex
    std::string lines;           // guarded by mutex
  };
  static Collector* const collector = new Collector;
  {
    // Set before it is installed, so that no line of another thread goes
    // unpassed; calls of one thread do not nest.
    std::lock_guard<std::mutex> lock(collector->mutex);
    collector->collecting = true;
    collector->lines.clear();
    collector->next = GetLogBackend();
  }
  LogBackend* const previous = SetLogBackend(collector);
  call();
  SetLogBackend(previous);
  std::lock_guard<std::mutex> lock(collector->mutex);
  collector->collecting = false;
  std::string lines;
  lines.swap(collector->lines);
  return lines;
}

// Collects the lines that every thread logs while it is installed, for
// tests whose background threads log at any moment. Install it before those
// threads start and destroy it after they have stopped: a thread that is
// still logging would find it gone.
class ScopedLogCollector : public LogBackend {
 public:
  ScopedLogCollector() { next_ = SetLogBackend(this); }
  ~ScopedLogCollector() override { SetLogBackend(next_); }

  ScopedLogCollector(const ScopedLogCollector&) = delete;
  ScopedLogCollector& operator=(const ScopedLogCollector&) = delete;

  void Write(int level, const char* file, const char* function, int line,
             const std::string& prefix, const std::string& message,
             const std::string& extra) override {
    if (level < kLogDebug) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_ += prefix + message + "\n";
    }
    if (next_ != nullptr && level > kLogEmergency) {
      next_->Write(level, file, function, line, prefix, message, extra);
    }
  }

  // The lines logged since the last call.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  LogBackend* next_ = nullptr;
  std::mutex mutex_;
  std::string lines_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_BASE_LOG_CAPTURE_FOR_TESTING_H_
