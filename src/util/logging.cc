// Copyright the libvarnelo authors.
//
// Interim logger: writes produced lines to standard error. The sink chain
// (journal, file, deduplication, buffering before set-up) replaces the body
// of WriteToLog without changing the interface.

#include "util/logging.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>

namespace varnelo {
namespace {
constexpr char kLevelLetters[] = "eACEWNIDT";
}  // namespace

Logging* Logging::Get() {
  static Logging* const logging = new Logging();
  return logging;
}

Logging::Logging() = default;

void Logging::SetLevel(int level) {
  if (level < kLogDebug) {
    level_ = kLogInfo;
    sink_level_ = level;
  } else {
    level_ = level;
    sink_level_ = level;
  }
}

void Logging::WriteToLog(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& message,
                         const std::string& extra) {
  if (level <= sink_level_.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
  }
  if (level == kLogEmergency) {
    std::fflush(stderr);
    std::abort();
  }
}

std::string FormatLogPrefix(long seconds, long microseconds, unsigned thread_id,
                            const char* version, const char* label, int level) {
  std::ostringstream out;
  const char letter = (level >= 0 && level <= kLogTrace) ? kLevelLetters[level] : 'U';
  time_t t = seconds;
  struct tm tm_local;
  localtime_r(&t, &tm_local);
  out << "[ " << letter << " | " << std::setw(2) << std::setfill(' ') << tm_local.tm_mon + 1
      << "/" << std::setw(2) << tm_local.tm_mday << " " << std::setfill('0') << std::setw(2)
      << tm_local.tm_hour << ":" << std::setw(2) << tm_local.tm_min << ":" << std::setw(2)
      << tm_local.tm_sec << "." << std::setw(3) << microseconds / 1000 << " | "
      << std::setfill(' ') << std::left << std::setw(5) << thread_id << std::right;
  if (label != nullptr) out << " | " << std::setw(20) << label;
  if (version != nullptr) out << " | " << version;
  out << " ] ";
  return out.str();
}

std::string FormatLogPrefixNow(int level) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return FormatLogPrefix(now.tv_sec, now.tv_usec, static_cast<unsigned>(syscall(SYS_gettid)),
                         VARNELO_SHORT_VERSION_STRING, nullptr, level);
}

LogMessage::LogMessage(const char* file, const char* function, int line, int level)
    : file_(file), function_(function), line_(line), level_(level) {}

LogMessage::~LogMessage() {
  Logging::Get()->WriteToLog(level_, file_, function_, line_, FormatLogPrefixNow(level_),
                             stream_.str(), dumped_objects_json_);
}

}  // namespace varnelo
