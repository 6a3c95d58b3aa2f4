// Copyright the libvarnelo authors.
//
// The front end of logging, which every layer may use:
//
//   VN_LOG(kLogWarning) << "Could not open " << path;
//   VN_CHECK(size <= capacity) << "size " << size;   // Emergency, aborts
//
// A statement asks IsLogLevelEnabled first (one atomic load), so a
// disabled statement formats and allocates nothing. A finished line goes
// to the installed LogBackend: the process-wide logging chain installs
// itself as soon as it exists (at load time of the library). Without a
// backend, lines of level Warning and more severe go to standard error
// through the raw writer, and an Emergency line still ends the process.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_BASE_LOG_H_
#define VARNELO_BASE_LOG_H_

#include <atomic>
#include <ostream>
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

// Where finished lines go. Write must not return for kLogEmergency.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  // prefix is FormatLogPrefix's; extra is the JSON text of objects
  // attached to the line (the stack of an Emergency line) or empty.
  virtual void Write(int level, const char* file, const char* function,
                     int line, const std::string& prefix,
                     const std::string& message, const std::string& extra) = 0;
};

// Installs the backend (null: the raw fallback) and returns the previous
// one. The backend must outlive every later statement.
LogBackend* SetLogBackend(LogBackend* backend);
LogBackend* GetLogBackend();

namespace log_internal {
// Process-wide threshold: constant-initialised, one load per statement.
inline std::atomic<int> g_log_level{kLogInfo};
}  // namespace log_internal

inline bool IsLogLevelEnabled(int level) {
  return log_internal::g_log_level.load(std::memory_order_relaxed) >= level;
}
// The threshold of statements; the logging chain keeps a second one for
// its file and standard-output sinks.
void SetLogLevelThreshold(int level);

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
  std::string dumped_objects_json_;  // the stack, for Emergency lines only
  int level_;
};

// "Emergency" ... "Trace"; "Unknown" for any other number.
const char* LogLevelName(int level);
// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" in any case; anything else
// logs an Error line and gives default_level.
int ParseLogLevel(const std::string& text, int default_level);

// The bracketed prefix of a log line:
//   [ W | 12/ 5 09:03:07.042 | 812   | 2.3 ]
// (level letter, local month/day time.millis, thread id left-aligned in
// five columns, the optional label right-aligned in twenty, the optional
// version) followed by one blank.
std::string FormatLogPrefix(long seconds, long microseconds, unsigned thread_id,
                            const char* version, const char* label, int level);
std::string FormatLogPrefixNow(int level);

// The system thread id of the calling thread.
unsigned GetLoggingThreadId();

}  // namespace varnelo

// Turns the stream expression into void so that it can stand in the else
// branch of the level test.
namespace varnelo::logging_internal {
struct Voidify {
  void operator&(std::ostream&) {}
};
}  // namespace varnelo::logging_internal

#define VN_LOG(level)                            \
  !::varnelo::IsLogLevelEnabled(level)           \
      ? (void)0                                  \
      : ::varnelo::logging_internal::Voidify() & \
            ::varnelo::LogMessage(__FILE__, "", __LINE__, level).stream()

// An internal check: a failure logs "Assertion has failed <cond>: <detail>"
// at the Emergency level, which ends the process. Checks on what a peer,
// a service or the application sends must throw instead (VN_THROW_UNLESS).
#define VN_CHECK(condition)                                             \
  (condition) ? (void)0                                                 \
              : ::varnelo::logging_internal::Voidify() &                \
                    ::varnelo::LogMessage(__FILE__, __func__, __LINE__, \
                                          ::varnelo::kLogEmergency)     \
                            .stream()                                   \
                        << "Assertion has failed " #condition ": "

#endif  // VARNELO_BASE_LOG_H_
