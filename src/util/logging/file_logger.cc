// Copyright the libvarnelo authors.

#include "util/logging/file_logger.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace varnelo {
namespace {

bool IsStandardStream(FILE* file) { return file == stdout || file == stderr; }

bool StreamIsTerminal(FILE* file) {
  if (file == nullptr) return false;
  const int fd = fileno(file);
  return fd >= 0 && isatty(fd) == 1;
}

const char* LevelColour(int level) {
  switch (level) {
    case kLogEmergency:
    case kLogError:
      return "\033[1m\033[31m";
    case kLogWarning:
      return "\033[1m";
    default:
      return "";
  }
}

}  // namespace

std::string LoggingErrnoToString(int error) {
  char buffer[256];
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return std::to_string(error) + ": " + text;
}

FileLogger::FileLogger(FILE* file, bool rainbow)
    : is_terminal_(StreamIsTerminal(file)), rainbow_(rainbow), file_(file) {}

FileLogger::~FileLogger() { Close(); }

void FileLogger::Close() {
  MutexLock lock(&mu_);
  CloseUnmutexed();
}

void FileLogger::CloseUnmutexed() {
  if (file_ != nullptr && !IsStandardStream(file_)) fclose(file_);
  file_ = nullptr;
}

void FileLogger::FailUnmutexed(const std::string& what) {
  const int saved_errno = errno;
  CloseUnmutexed();
  throw LoggerPermanentFailureException("Logging to file failed with error: " +
                                        LoggingErrnoToString(saved_errno) +
                                        what);
}

void FileLogger::Log(int level, const char*, const char*, int,
                     const std::string& prefix, const std::string& message,
                     const std::string&) {
  std::string text;
  text.reserve(prefix.size() + message.size() + 16);
  text += prefix;
  if (is_terminal_) {
    if (rainbow_) {
      const int32_t n = line_counter_.fetch_add(1);
      text += "\033[" + std::to_string(30 + ((n % 8) + 8) % 8) + "m";
    } else {
      text += LevelColour(level);
    }
    text += message;
    text += "\033[0m\n";
  } else {
    text += message;
    text += "\n";
  }
  MutexLock lock(&mu_);
  if (file_ == nullptr) return;
  if (fputs(text.c_str(), file_) == EOF) {
    FailUnmutexed(" when logging message: " + prefix + message);
  }
}

void FileLogger::Flush(FlushReason) {
  MutexLock lock(&mu_);
  // A full disk shows up only when the buffer is written out.
  if (file_ != nullptr && fflush(file_) == EOF) FailUnmutexed(" when flushing");
}

}  // namespace varnelo
