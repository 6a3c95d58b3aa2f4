// Copyright the libvarnelo authors.
//
// The process-wide logging chain behind the statements of base/log.h: it
// installs itself as their backend when it is made (at load time).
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

#ifndef VARNELO_UTIL_LOGGING_LOGGING_H_
#define VARNELO_UTIL_LOGGING_LOGGING_H_

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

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

class Logging : public LogBackend {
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
  bool IsLevelEnabled(int level) const { return IsLogLevelEnabled(level); }
  static bool IsEnabled(int level) { return IsLogLevelEnabled(level); }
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
  // LogBackend: the statements' way in.
  void Write(int level, const char* file, const char* function, int line,
             const std::string& prefix, const std::string& message,
             const std::string& extra) override {
    WriteToLog(level, file, function, line, prefix, message, extra);
  }

  void Flush();
  // Makes sure stored lines reach a sink, then flushes everything.
  void FinalFlush();
  void CloseStdoutLogger();

  // Lines dropped because the store before initialisation was full.
  uint64_t dropped_buffered_lines() const;

 private:
  friend class NoDestructor<Logging>;
  Logging();

  [[noreturn]] void EmergencyPath(const char* file, const char* function,
                                  int line, const std::string& prefix,
                                  const std::string& message,
                                  const std::string& extra);
  // A sink has switched itself off; tell the others and carry on.
  void ReportSinkFailure(const std::string& what);
  std::unique_ptr<JournalWriter> NewJournalWriter();

  // Shared by all instances, like the statements' threshold.
  static inline std::atomic<int> sink_level_{kLogInfo};

  JournalWriterFactory journal_factory_;
  std::atomic<bool> initialized_{false};
  std::unique_ptr<BufferedLogger> buffered_logger_;
  std::atomic<LoggerFilter*> filter_{nullptr};
  FileLogger* stdout_logger_ = nullptr;
  std::atomic<LogHook*> hook_{nullptr};
};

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

#endif  // VARNELO_UTIL_LOGGING_LOGGING_H_
