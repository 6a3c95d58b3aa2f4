// Copyright the libvarnelo authors.

#include "util/logging/buffered_logger.h"

#include <utility>

namespace varnelo {

BufferedLogger::BufferedLogger(size_t max_records, size_t max_bytes)
    : max_records_(max_records), max_bytes_(max_bytes) {}

BufferedLogger::~BufferedLogger() { delete next_.exchange(nullptr); }

size_t BufferedLogger::SizeOf(const BufferedRecord& record) {
  return sizeof(BufferedRecord) + record.extra.size() + record.message.size() +
         record.prefix.size();
}

void BufferedLogger::Log(int level, const char* file, const char* function,
                         int line, const std::string& prefix,
                         const std::string& message, const std::string& extra) {
  if (Logger* next = next_.load()) {
    next->Log(level, file, function, line, prefix, message, extra);
    return;
  }
  MutexLock lock(&mu_);
  if (Logger* next = next_.load()) {
    next->Log(level, file, function, line, prefix, message, extra);
    return;
  }
  records_.push_back(
      BufferedRecord{extra, message, prefix, line, function, file, level});
  stored_bytes_ += SizeOf(records_.back());
  while (!records_.empty() &&
         (records_.size() > max_records_ || stored_bytes_ > max_bytes_)) {
    stored_bytes_ -= SizeOf(records_.front());
    records_.pop_front();
    ++dropped_;
  }
}

void BufferedLogger::Flush(FlushReason reason) {
  if (Logger* next = next_.load()) next->Flush(reason);
}

std::optional<std::string> BufferedLogger::ReplayInto(
    std::unique_ptr<Logger> logger) {
  std::optional<std::string> failure;
  auto pass = [&](int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& message,
                  const std::string& extra) {
    try {
      logger->Log(level, file, function, line, prefix, message, extra);
    } catch (const LoggerPermanentFailureException& e) {
      if (!failure) failure = e.what();
    }
  };
  MutexLock lock(&mu_);
  // Passing through is final: a chain that lines may be travelling
  // through right now is never replaced.
  if (next_.load() != nullptr) return failure;
  if (dropped_ > 0) {
    pass(kLogWarning, "", "", 0, FormatLogPrefixNow(kLogWarning),
         "Dropped " + std::to_string(dropped_) +
             " log lines written before logging was set up",
         "");
  }
  while (!records_.empty()) {
    const BufferedRecord& r = records_.front();
    pass(r.level, r.file, r.function, r.line, r.prefix, r.message, r.extra);
    records_.pop_front();
  }
  stored_bytes_ = 0;
  next_.store(logger.release());
  return failure;
}

uint64_t BufferedLogger::dropped() const {
  MutexLock lock(&mu_);
  return dropped_;
}

}  // namespace varnelo
