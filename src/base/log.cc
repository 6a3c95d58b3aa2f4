// Copyright the libvarnelo authors.

#include "base/log.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iomanip>

#include "base/backtrace.h"
#include "base/raw_log.h"
#include "base/system_info.h"

namespace varnelo {
namespace {

constexpr char kLevelLetters[] = "eACEWNIDT";

std::atomic<LogBackend*> g_backend{nullptr};

// The journal record of an Emergency statement carries the stack as an
// array holding the one captured backtrace.
std::string StackJson() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  std::string json = "[";
  json += trace.ToJson();
  json += ']';
  return json;
}

// No chain to write to: severe lines still reach standard error, and an
// Emergency line still ends the process.
void WriteWithoutBackend(int level, const std::string& prefix,
                         const std::string& message) {
  if (level <= kLogWarning) {
    const char* parts[] = {prefix.c_str(), message.c_str(), "\n"};
    RawLogWriteParts(parts, 3);
  }
  if (level <= kLogEmergency) std::abort();
}

}  // namespace

LogBackend* SetLogBackend(LogBackend* backend) {
  return g_backend.exchange(backend);
}

LogBackend* GetLogBackend() { return g_backend.load(); }

void SetLogLevelThreshold(int level) { log_internal::g_log_level.store(level); }

unsigned GetLoggingThreadId() {
  thread_local const unsigned tid = static_cast<unsigned>(GetTid());
  return tid;
}

const char* LogLevelName(int level) {
  static constexpr const char* kNames[] = {"Emergency", "Alert",   "Critical",
                                           "Error",     "Warning", "Notice",
                                           "Info",      "Debug",   "Trace"};
  if (level < kLogEmergency || level > kLogTrace) return "Unknown";
  return kNames[level];
}

int ParseLogLevel(const std::string& text, int default_level) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (upper == "ERROR") return kLogError;
  if (upper == "WARN") return kLogWarning;
  if (upper == "INFO") return kLogInfo;
  if (upper == "DEBUG") return kLogDebug;
  if (upper == "TRACE") return kLogTrace;
  VN_LOG(kLogError) << "Unknown log level " << text
                    << ", falling back to default";
  return default_level;
}

std::string FormatLogPrefix(long seconds, long microseconds, unsigned thread_id,
                            const char* version, const char* label, int level) {
  char letter = 'U';
  if (level >= kLogEmergency && level <= kLogTrace) {
    letter = kLevelLetters[level];
  } else {
    VN_LOG(kLogError) << "Could not determine log level.\n";
  }
  const time_t t = seconds;
  struct tm local;
  localtime_r(&t, &local);
  std::ostringstream out;
  out << "[ " << letter << " | " << std::setfill(' ') << std::setw(2)
      << local.tm_mon + 1 << "/" << std::setw(2) << local.tm_mday << " "
      << std::setfill('0') << std::setw(2) << local.tm_hour << ":"
      << std::setw(2) << local.tm_min << ":" << std::setw(2) << local.tm_sec
      << "." << std::setw(3) << microseconds / 1000 << " | "
      << std::setfill(' ') << std::left << std::setw(5) << thread_id
      << std::right;
  if (label != nullptr) out << " | " << std::setw(20) << label;
  if (version != nullptr) out << " | " << version;
  out << " ] ";
  return out.str();
}

std::string FormatLogPrefixNow(int level) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return FormatLogPrefix(now.tv_sec, now.tv_usec, GetLoggingThreadId(),
                         VARNELO_SHORT_VERSION_STRING, nullptr, level);
}

LogMessage::LogMessage(const char* file, const char* function, int line,
                       int level)
    : file_(file), function_(function), line_(line), level_(level) {
  if (level == kLogEmergency) dumped_objects_json_ = StackJson();
}

LogMessage::~LogMessage() {
  const char* file = file_;
  if (file != nullptr && file[0] == '.' && file[1] == '.' && file[2] == '/') {
    file += 3;
  }
  const std::string prefix = FormatLogPrefixNow(level_);
  LogBackend* backend = g_backend.load();
  if (backend == nullptr) {
    WriteWithoutBackend(level_, prefix, stream_.str());
    return;
  }
  backend->Write(level_, file, function_, line_, prefix, stream_.str(),
                 dumped_objects_json_);
}

}  // namespace varnelo
