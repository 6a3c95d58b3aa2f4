// Copyright the libvarnelo authors.

#include "util/logging/logger.h"

#include <optional>
#include <utility>

namespace varnelo {

MultiLogger::MultiLogger(std::vector<std::unique_ptr<Logger>> loggers)
    : loggers_(std::move(loggers)) {}

void MultiLogger::Log(int level, const char* file, const char* function,
                      int line, const std::string& prefix,
                      const std::string& message, const std::string& extra) {
  std::optional<LoggerPermanentFailureException> failure;
  for (const auto& logger : loggers_) {
    try {
      logger->Log(level, file, function, line, prefix, message, extra);
    } catch (const LoggerPermanentFailureException& e) {
      if (!failure) failure.emplace(e);
    }
  }
  if (failure) throw *failure;
}

void MultiLogger::Flush(FlushReason reason) {
  std::optional<LoggerPermanentFailureException> failure;
  for (const auto& logger : loggers_) {
    try {
      logger->Flush(reason);
    } catch (const LoggerPermanentFailureException& e) {
      if (!failure) failure.emplace(e);
    }
  }
  if (failure) throw *failure;
}

LoggerFilter::LoggerFilter(int level, std::unique_ptr<Logger> next)
    : level_(level), next_(std::move(next)) {}

void LoggerFilter::Log(int level, const char* file, const char* function,
                       int line, const std::string& prefix,
                       const std::string& message, const std::string& extra) {
  if (level_.load(std::memory_order_relaxed) >= level) {
    next_->Log(level, file, function, line, prefix, message, extra);
  }
}

void LoggerFilter::Flush(FlushReason reason) { next_->Flush(reason); }

}  // namespace varnelo
