// Copyright the libvarnelo authors.
//
// The process-wide logger. A statement asks Logging::IsLevelEnabled first
// (one atomic load), so a disabled statement formats and allocates nothing:
//
//   VN_LOG(kLogWarning) << "Could not open " << path;
//   VN_CHECK(size <= capacity) << "size " << size;   // Emergency, aborts
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_UTIL_LOGGING_H_
#define VARNELO_UTIL_LOGGING_H_

#include <atomic>
#include <sstream>
#include <string>

namespace varnelo {

// Log levels; lower numbers are more severe. The number is also the
// journal priority.
constexpr int kLogEmergency = 0;
constexpr int kLogAlert = 1;
constexpr int kLogCritical = 2;
constexpr int kLogError = 3;
constexpr int kLogWarning = 4;
constexpr int kLogNotice = 5;
constexpr int kLogInfo = 6;
constexpr int kLogDebug = 7;
constexpr int kLogTrace = 8;

class Logging {
 public:
  static Logging* Get();

  bool IsLevelEnabled(int level) const {
    return level_.load(std::memory_order_relaxed) >= level;
  }
  void SetLevel(int level);

  // Emits one finished line. The level threshold is not tested again.
  void WriteToLog(int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& message,
                  const std::string& extra);

 private:
  Logging();

  std::atomic<int> level_{kLogInfo};
  std::atomic<int> sink_level_{kLogInfo};
};

// One log statement; emits its line when it goes out of scope.
class LogMessage {
 public:
  LogMessage(const char* file, const char* function, int line, int level);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  const char* function_;
  int line_;
  std::ostringstream stream_;
  std::string dumped_objects_json_;
  int level_;
};

// The bracketed prefix of a log line; see the line format in logging.cc.
std::string FormatLogPrefix(long seconds, long microseconds, unsigned thread_id,
                            const char* version, const char* label, int level);
std::string FormatLogPrefixNow(int level);

}  // namespace varnelo

// Turns the stream expression into void so that it can stand in the else
// branch of the level test.
namespace varnelo::logging_internal {
struct Voidify {
  void operator&(std::ostream&) {}
};
}  // namespace varnelo::logging_internal

#define VN_LOG(level)                                          \
  !::varnelo::Logging::Get()->IsLevelEnabled(level)            \
      ? (void)0                                                \
      : ::varnelo::logging_internal::Voidify() &               \
            ::varnelo::LogMessage(__FILE__, "", __LINE__, level).stream()

// An internal check: a failure logs "Assertion has failed <cond>: <detail>"
// at the Emergency level, which ends the process. Checks on what a peer,
// a service or the application sends must throw instead (VN_THROW_UNLESS).
#define VN_CHECK(condition)                                                  \
  (condition) ? (void)0                                                      \
              : ::varnelo::logging_internal::Voidify() &                     \
                    ::varnelo::LogMessage(__FILE__, __func__, __LINE__,      \
                                          ::varnelo::kLogEmergency)          \
                            .stream()                                        \
                        << "Assertion has failed " #condition ": "

#endif  // VARNELO_UTIL_LOGGING_H_
