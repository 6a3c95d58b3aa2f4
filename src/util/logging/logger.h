// Copyright the libvarnelo authors.
//
// Log sinks. Logging hands every produced line to a chain of Loggers:
//
//   BufferedLogger -> MultiLogger -+-> JournaldLogger
//                                  +-> LoggerFilter -> DeduplicatingLogger
//                                        -> MultiLogger -> FileLogger(s)
//
// A sink owns the sinks it passes lines to. This header holds the base and
// the small pass-through sinks; each real sink has its own file.

#ifndef VARNELO_UTIL_LOGGING_LOGGER_H_
#define VARNELO_UTIL_LOGGING_LOGGER_H_

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logging/logging.h"

namespace varnelo {

// Thrown by a sink that has failed for good and switched itself off.
class LoggerPermanentFailureException : public std::runtime_error {
 public:
  explicit LoggerPermanentFailureException(const std::string& message)
      : std::runtime_error(message) {}
};

// Thread-safety: Log and Flush may be called from any thread; each sink
// states how it protects its own state.
class Logger {
 public:
  virtual ~Logger() = default;
  // The prefix is FormatLogPrefix's; extra is the JSON text of an
  // Emergency statement's stack, or empty.
  virtual void Log(int level, const char* file, const char* function, int line,
                   const std::string& prefix, const std::string& message,
                   const std::string& extra) = 0;
  virtual void Flush(FlushReason reason) = 0;
};

// Passes every call to each of its sinks, in order. If a sink throws
// LoggerPermanentFailureException, the others still get the line and the
// first failure is rethrown afterwards.
class MultiLogger : public Logger {
 public:
  explicit MultiLogger(std::vector<std::unique_ptr<Logger>> loggers);

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason reason) override;

 private:
  const std::vector<std::unique_ptr<Logger>> loggers_;
};

// Lets lines of the level and more severe through; flushes always pass.
// Thread-safety: the level is atomic and may change at run time.
class LoggerFilter : public Logger {
 public:
  LoggerFilter(int level, std::unique_ptr<Logger> next);

  void SetLevel(int level) { level_.store(level); }
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason reason) override;

 private:
  std::atomic<int> level_;
  const std::unique_ptr<Logger> next_;
};

// Part of the fallback chain used when the process ends before logging was
// initialised; writes nothing.
class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(const std::string& name) : ident_("varnelo-" + name) {}

  void Log(int, const char*, const char*, int, const std::string&,
           const std::string&, const std::string&) override {}
  void Flush(FlushReason) override {}

 private:
  const std::string ident_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_LOGGER_H_
