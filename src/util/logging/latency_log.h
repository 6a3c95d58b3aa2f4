// Copyright the libvarnelo authors.
//
// Records single operations of one component (start and end on the
// monotonic clock, plus label columns) and writes them, when the log is
// destroyed, as "<latency_log_dir>/<component>.csv". No file I/O happens on
// the measured paths. While the log's switch is off, Log costs one load.
//
// Memory is bounded: beyond kMaxRows rows further ones are dropped and
// counted. The component becomes a file name and may carry a peer's host
// name, so a component with "/" (or one that is "." or "..") and a
// directory with a ".." component are refused: nothing is written outside
// the log directory.

#ifndef VARNELO_UTIL_LOGGING_LATENCY_LOG_H_
#define VARNELO_UTIL_LOGGING_LATENCY_LOG_H_

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "base/global_constant.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

struct LatencyLogEntry {
  int64_t start_ns;
  int64_t end_ns;
  std::string label;  // comma-separated label values, may be empty
};

// Thread-safety: Log and IsEnabled may be called from any thread; the
// destructor must run after the last Log has returned.
class LatencyLog {
 public:
  static constexpr size_t kMaxRows = 1000000;

  // Follows the tunable, so a change takes effect at the next call.
  LatencyLog(const std::string& component, const std::string& extra_columns,
             const GlobalConstant<bool>& enabled);
  LatencyLog(const std::string& component, const std::string& extra_columns,
             const bool* enabled);
  // Always on.
  LatencyLog(const std::string& component, const std::string& extra_columns);
  ~LatencyLog();

  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  bool IsEnabled() const { return *enabled_; }
  void Log(int64_t start_ns, int64_t end_ns, const std::string& label);
  void Log(int64_t start_ns, int64_t end_ns, const char* label) {
    Log(start_ns, end_ns, std::string(label == nullptr ? "" : label));
  }

  // Creates the directory and opens the file, truncating it. False when
  // the names are refused or the directory cannot be made.
  bool ReOpenLogFile();

  uint64_t dropped() const;

  // Logs the lifetime of a scope when the log is enabled.
  class Scope {
   public:
    Scope(LatencyLog* log, std::string label);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LatencyLog* const log_;
    const std::string label_;
    const int64_t start_ns_;
  };

 private:
  const std::string component_;
  const std::string extra_columns_;
  const bool* const enabled_;
  mutable Mutex mu_;
  std::deque<LatencyLogEntry> queue_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<std::ofstream> stream_;  // used by the destructor only
};

// The directory of the logs ("latency_log_dir").
std::string GetLatencyLogDir();
// False for names that could leave the log directory.
bool IsSafeLatencyLogComponent(const std::string& component);
bool IsSafeLatencyLogDir(const std::string& dir);

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_LATENCY_LOG_H_
