// Copyright the libvarnelo authors.

#include "util/logging/deduplicating_logger.h"

#include <functional>
#include <utility>

namespace varnelo {

DeduplicatingLogger::DeduplicatingLogger(std::unique_ptr<Logger> next)
    : next_(std::move(next)) {}

void DeduplicatingLogger::Log(int level, const char* file, const char* function,
                              int line, const std::string& prefix,
                              const std::string& message,
                              const std::string& extra) {
  const uint64_t hash = std::hash<std::string>()(message);
  MutexLock lock(&mu_);
  if (hash == last_hash_) {
    if (repeat_count_ == 0) {
      repeat_count_ = 1;
      repeat_level_ = level;
    } else {
      ++repeat_count_;
      LogSuppressedIfRoundCountUnmutexed();
    }
    return;
  }
  LogSuppressedIfPendingUnmutexed();
  repeat_count_ = 0;
  last_hash_ = hash;
  next_->Log(level, file, function, line, prefix, message, extra);
}

void DeduplicatingLogger::Flush(FlushReason reason) {
  if (reason == kPeriodic || reason == kFinal) {
    MutexLock lock(&mu_);
    if (repeat_count_ != 0) {
      LogSuppressedIfPendingUnmutexed();
      repeat_count_ = 0;
      last_hash_ = 0;
    }
  }
  next_->Flush(reason);
}

void DeduplicatingLogger::LogSuppressedUnmutexed() {
  std::string message = " `-> suppressed previous message " +
                        std::to_string(repeat_count_) + " time";
  if (repeat_count_ >= 2) message += "s";
  next_->Log(repeat_level_, "", "", 0, FormatLogPrefixNow(repeat_level_),
             message, "");
}

void DeduplicatingLogger::LogSuppressedIfRoundCountUnmutexed() {
  if (repeat_count_ % 100 == 0) LogSuppressedUnmutexed();
}

void DeduplicatingLogger::LogSuppressedIfPendingUnmutexed() {
  if (repeat_count_ != 0 && repeat_count_ % 100 != 0) LogSuppressedUnmutexed();
}

}  // namespace varnelo
