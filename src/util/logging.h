// Copyright the libvarnelo authors.
//
// The process-wide logger. A statement asks Logging::IsLevelEnabled first
// (one atomic load), so a disabled statement formats and allocates nothing:
//
//   VN_LOG(kLogWarning) << "Could not open " << path;
//   VN_CHECK(size <= capacity) << "size " << size;   // Emergency, aborts
//
// Levels Info and more severe are always produced: they reach the journal
// and the log hook (the in-memory ring). The configured level only limits
// what reaches the log file and standard output. Lines produced before
// Logging::Initialize are kept (bounded) and replayed into the real sinks
// in order; if the process ends first they go to a fallback chain.
//
// A sink that fails for good (a log file on a full disk) switches itself
// off; the failure is reported once on standard error and through the
// remaining sinks, and the application carries on.
//
// Thread-safety: every function may be called from any thread, except
// Initialize and SetLogHook, which the library's start-up calls once.

#ifndef VARNELO_UTIL_LOGGING_H_
#define VARNELO_UTIL_LOGGING_H_

#include <atomic>
#include <functional>
#include <memory>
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

// Why a sink is flushed. Only the repeat folding tells them apart.
enum FlushReason {
  kAfterSevereLine = 0,  // after every line of level Warning or below
  kPeriodic = 1,         // Logging::Flush
  kFinal = 2,            // Emergency path and process exit
};

// Receives every produced line of level Info or more severe (the log
// ring). The line is the prefix followed by the message.
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void Log(const std::string& line) = 0;
};

class BufferedLogger;
class FileLogger;
class JournalWriter;
class Logger;
class LoggerFilter;

// Makes the journal connection of every JournaldLogger that Logging
// builds; tests pass a recording fake.
using JournalWriterFactory = std::function<std::unique_ptr<JournalWriter>()>;

class Logging {
 public:
  // The process-wide instance, made on first use and never deleted, so
  // statements from exit-time destructors still find it.
  static Logging* Get();

  // A separate instance, for tests of the chain. The factory makes the
  // journal connections; null means the system journal.
  explicit Logging(JournalWriterFactory journal_factory);
  ~Logging();

  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // One relaxed atomic load. The threshold is process-wide, shared by
  // every instance.
  bool IsLevelEnabled(int level) const {
    return level_.load(std::memory_order_relaxed) >= level;
  }
  static bool IsEnabled(int level) {
    return level_.load(std::memory_order_relaxed) >= level;
  }
  bool IsInitialized() const { return initialized_.load(); }

  // Below Debug: Info and more severe stay produced, the level limits the
  // file and standard output. Debug and Trace: both thresholds follow.
  void SetLevel(int level);
  void SetLevelFromString(const std::string& text, int default_level);

  void Initialize(bool to_stdout, const std::string& log_file,
                  const std::string& mount_point,
                  const std::string& service_uuid,
                  const std::string& service_type);
  void InitializeIfNeeded(bool to_stdout, const std::string& log_file,
                          const std::string& mount_point,
                          const std::string& service_uuid,
                          const std::string& service_type);
  void InitializeWithDefaults(bool to_stdout, const std::string& log_file);
  void InitializeWithDefaultsIfNeeded(bool to_stdout,
                                      const std::string& log_file);
  void InitializeToStdout(int level);
  void InitializeToStdoutIfNeeded(int level);

  // The hook must outlive every later log statement.
  void SetLogHook(LogHook* hook) { hook_.store(hook); }

  // Emits one finished line. The level threshold is not tested again.
  void WriteToLog(int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& message,
                  const std::string& extra);

  void Flush();
  // Makes sure stored lines reach a sink, then flushes everything.
  void FinalFlush();
  void CloseStdoutLogger();

  // Lines dropped because the store before initialisation was full.
  uint64_t dropped_buffered_lines() const;

 private:
  Logging();

  [[noreturn]] void EmergencyPath(const char* file, const char* function,
                                  int line, const std::string& prefix,
                                  const std::string& message,
                                  const std::string& extra);
  // A sink has switched itself off; tell the others and carry on.
  void ReportSinkFailure(const std::string& what);
  std::unique_ptr<JournalWriter> NewJournalWriter();

  // Shared by all instances so that the level test needs no instance
  // pointer: constant-initialised, one load.
  static inline std::atomic<int> level_{kLogInfo};
  static inline std::atomic<int> sink_level_{kLogInfo};

  JournalWriterFactory journal_factory_;
  std::atomic<bool> initialized_{false};
  std::unique_ptr<BufferedLogger> buffered_logger_;
  std::atomic<LoggerFilter*> filter_{nullptr};
  FileLogger* stdout_logger_ = nullptr;
  std::atomic<LogHook*> hook_{nullptr};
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

// Installed into the Protocol Buffers runtime by the process-wide Logging.
void redirect_protobuf_logs(int runtime_level, const char* file_name, int line,
                            const std::string& message);

// Names the exported function being executed, for the duration of a call.
class OperationNameScope {
 public:
  explicit OperationNameScope(const char* signature) : signature_(signature) {}
  const char* signature() const { return signature_; }

 private:
  const char* signature_;
};

}  // namespace varnelo

// Turns the stream expression into void so that it can stand in the else
// branch of the level test.
namespace varnelo::logging_internal {
struct Voidify {
  void operator&(std::ostream&) {}
};
}  // namespace varnelo::logging_internal

#define VN_LOG(level)                                          \
  !::varnelo::Logging::IsEnabled(level)                        \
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
