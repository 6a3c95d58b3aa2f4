// Copyright the libvarnelo authors.

#include "util/logging/logging.h"

#include <sys/time.h>

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <vector>

#include "base/backtrace.h"
#include "base/no_destructor.h"
#include "base/raw_log.h"
#include "base/system_info.h"
#include "util/logging/buffered_logger.h"
#include "util/logging/deduplicating_logger.h"
#include "util/logging/file_logger.h"
#include "util/logging/journald_logger.h"
#include "util/logging/logger.h"
#include "util/logging/logging_tunables.h"

namespace varnelo {
namespace {

constexpr char kLoggingSource[] = "cpp/src/util/logging";

// Set while this thread reports a failed sink, so that a failure on the
// way cannot recurse.
thread_local bool reporting_sink_failure = false;

void WriteToStandardError(const std::string& text) {
  RawLogWrite(text.data(), text.size());
}

std::string HexHash(const char* text) {
  std::ostringstream out;
  out << std::hex << std::hash<std::string>()(text == nullptr ? "" : text);
  return out.str();
}

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* file,
                        int line, const std::string& message) {
  redirect_protobuf_logs(static_cast<int>(level), file, line, message);
}

}  // namespace

void redirect_protobuf_logs(int runtime_level, const char* file_name, int line,
                            const std::string& message) {
  int level;
  const char* function = "";
  int source_line;
  switch (runtime_level) {
    case 0:
      level = kLogInfo;
      source_line = 236;
      break;
    case 1:
      level = kLogWarning;
      source_line = 240;
      break;
    case 2:
      level = kLogError;
      source_line = 244;
      break;
    case 3:
      level = kLogEmergency;
      source_line = 248;
      function = "redirect_protobuf_logs";
      break;
    default:
      return;
  }
  if (!Logging::IsEnabled(level)) return;
  LogMessage statement(kLoggingSource, function, source_line, level);
  statement.stream() << "protobuf: " << (file_name == nullptr ? "" : file_name)
                     << ":" << line << ": " << message;
}

Logging* Logging::Get() {
  // Never deleted: statements of exit-time destructors still find it. The
  // exit flusher below writes what is stored.
  static NoDestructor<Logging> logging;
  return logging.get();
}

namespace {
// Flushes the process-wide logger at exit (the fallback chain when logging
// was never set up). This one object keeps a namespace-scope destructor on
// purpose: it must run at exit, and it must be constructed while the
// library loads, after Logging, so that it is destroyed only after every
// static made later (whose destructors may still log) is gone.
struct ExitFlusher {
  ExitFlusher() { Logging::Get(); }
  ~ExitFlusher() { Logging::Get()->FinalFlush(); }
};
ExitFlusher exit_flusher;
}  // namespace

Logging::Logging() : Logging(JournalWriterFactory()) {
  google::protobuf::SetLogHandler(&ProtobufLogHandler);
  SetLogBackend(this);
}

Logging::Logging(JournalWriterFactory journal_factory)
    : journal_factory_(std::move(journal_factory)),
      buffered_logger_(std::make_unique<BufferedLogger>()) {}

Logging::~Logging() { FinalFlush(); }

std::unique_ptr<JournalWriter> Logging::NewJournalWriter() {
  return journal_factory_ ? journal_factory_() : NewSystemJournalWriter();
}

uint64_t Logging::dropped_buffered_lines() const {
  return buffered_logger_->dropped();
}

void Logging::SetLevel(int level) {
  if (level < kLogDebug) {
    SetLogLevelThreshold(kLogInfo);
    sink_level_.store(level);
  } else {
    SetLogLevelThreshold(level);
    sink_level_.store(level);
    VN_LOG(kLogWarning)
        << "Logging level " << level
        << " selected but most log messages beyond log level " << kLogInfo
        << " will not be printed because the binary does not support that.";
  }
  if (LoggerFilter* filter = filter_.load()) filter->SetLevel(sink_level_);
}

void Logging::SetLevelFromString(const std::string& text, int default_level) {
  SetLevel(ParseLogLevel(text, default_level));
}

void Logging::Initialize(bool to_stdout, const std::string& log_file,
                         const std::string& mount_point,
                         const std::string& service_uuid,
                         const std::string& service_type) {
  if (initialized_.exchange(true)) {
    VN_LOG(kLogError)
        << "Logger is already initialized and gets initialized again by \n"
        << DumpStackString();
    return;
  }
  auto journald = std::make_unique<JournaldLogger>(
      service_type, service_uuid, mount_point, NewJournalWriter());
  const bool rainbow = LoggingRainbowColours();
  std::vector<std::unique_ptr<Logger>> sinks;
  bool add_stdout = to_stdout;
  if (!log_file.empty()) {
    FILE* file = std::fopen(log_file.c_str(), "a");
    if (file != nullptr) {
      sinks.push_back(std::make_unique<FileLogger>(file, rainbow));
    } else {
      const std::string text = "Failed to open logfile " + log_file + ": " +
                               LoggingErrnoToString(errno) +
                               ". Falling back to stdout.";
      WriteToStandardError(text + "\n");
      VN_LOG(kLogError) << text;
      add_stdout = true;
    }
  }
  if (add_stdout) {
    auto out = std::make_unique<FileLogger>(stdout, rainbow);
    stdout_logger_ = out.get();
    sinks.push_back(std::move(out));
  }
  std::unique_ptr<Logger> files =
      std::make_unique<MultiLogger>(std::move(sinks));
  if (!LoggingDeduplicationDisabled()) {
    files = std::make_unique<DeduplicatingLogger>(std::move(files));
  }
  auto filter = std::make_unique<LoggerFilter>(sink_level_, std::move(files));
  filter_.store(filter.get());
  std::vector<std::unique_ptr<Logger>> chain;
  chain.push_back(std::move(journald));
  chain.push_back(std::move(filter));
  std::optional<std::string> failure = buffered_logger_->ReplayInto(
      std::make_unique<MultiLogger>(std::move(chain)));
  if (failure) ReportSinkFailure(*failure);
  if (IsLogLevelEnabled(kLogDebug)) {
    VN_LOG(kLogWarning)
        << "Debug logs won't be sent to journald or syslog. Use a log file";
  }
}

void Logging::InitializeIfNeeded(bool to_stdout, const std::string& log_file,
                                 const std::string& mount_point,
                                 const std::string& service_uuid,
                                 const std::string& service_type) {
  if (initialized_) return;
  Initialize(to_stdout, log_file, mount_point, service_uuid, service_type);
}

void Logging::InitializeWithDefaults(bool to_stdout,
                                     const std::string& log_file) {
  Initialize(to_stdout, log_file, "NA", "NA", "NA");
}

void Logging::InitializeWithDefaultsIfNeeded(bool to_stdout,
                                             const std::string& log_file) {
  if (initialized_) return;
  InitializeWithDefaults(to_stdout, log_file);
}

void Logging::InitializeToStdout(int level) {
  SetLevel(level);
  InitializeWithDefaults(true, "");
}

void Logging::InitializeToStdoutIfNeeded(int level) {
  if (initialized_) return;
  InitializeToStdout(level);
}

void Logging::ReportSinkFailure(const std::string& what) {
  if (reporting_sink_failure) return;
  reporting_sink_failure = true;
  // The failed sink has switched itself off; the rest carry on.
  const std::string text =
      "A log sink failed and was switched off, logging continues without "
      "it: " +
      what;
  WriteToStandardError(text + "\n");
  if (IsLevelEnabled(kLogError)) {
    WriteToLog(kLogError, kLoggingSource, "WriteToLog", __LINE__,
               FormatLogPrefixNow(kLogError), text, "");
  }
  reporting_sink_failure = false;
}

void Logging::WriteToLog(int level, const char* file, const char* function,
                         int line, const std::string& prefix,
                         const std::string& message, const std::string& extra) {
  LogHook* hook = hook_.load();
  if (hook != nullptr && level < kLogDebug) hook->Log(prefix + message);
  try {
    buffered_logger_->Log(level, file, function, line, prefix, message, extra);
    if (level <= kLogWarning) buffered_logger_->Flush(kAfterSevereLine);
  } catch (const LoggerPermanentFailureException& e) {
    ReportSinkFailure(e.what());
  }
  if (level <= kLogEmergency) {
    EmergencyPath(file, function, line, prefix, message, extra);
  }
}

void Logging::EmergencyPath(const char* file, const char* function, int line,
                            const std::string& prefix,
                            const std::string& message,
                            const std::string& extra) {
  const std::string fatal = "Fatal error at " + HexHash(file) + ":" +
                            HexHash(function) + ":" + std::to_string(line) +
                            ". Aborting process.\n" + DumpStackString();
  if (LogHook* hook = hook_.load()) hook->Log(prefix + fatal);
  try {
    buffered_logger_->Log(kLogEmergency, file, function, line, "", fatal,
                          extra);
    buffered_logger_->Flush(kFinal);
  } catch (const LoggerPermanentFailureException&) {
    // Ending anyway; standard error below still gets the line.
  }
  FinalFlush();
  WriteToStandardError(prefix + message + "\n");
  WriteToStandardError(fatal + "\n");
  std::abort();
}

void Logging::Flush() {
  VN_CHECK(buffered_logger_ != nullptr);
  Logger* target = buffered_logger_->next();
  if (target == nullptr) return;
  try {
    target->Flush(kPeriodic);
  } catch (const LoggerPermanentFailureException& e) {
    ReportSinkFailure(e.what());
  }
}

void Logging::FinalFlush() {
  if (!initialized_ || filter_.load() == nullptr) {
    std::vector<std::unique_ptr<Logger>> fallback;
    fallback.push_back(std::make_unique<JournaldLogger>("client", "NA", "NA",
                                                        NewJournalWriter()));
    fallback.push_back(std::make_unique<SyslogLogger>("client"));
    fallback.push_back(std::make_unique<FileLogger>(stdout, false));
    std::optional<std::string> failure = buffered_logger_->ReplayInto(
        std::make_unique<MultiLogger>(std::move(fallback)));
    if (failure) WriteToStandardError(*failure + "\n");
  }
  Logger* target = buffered_logger_->next();
  if (target == nullptr) return;
  try {
    target->Flush(kFinal);
  } catch (const LoggerPermanentFailureException& e) {
    WriteToStandardError(std::string(e.what()) + "\n");
  }
}

void Logging::CloseStdoutLogger() {
  if (stdout_logger_ != nullptr) stdout_logger_->Close();
}

}  // namespace varnelo
