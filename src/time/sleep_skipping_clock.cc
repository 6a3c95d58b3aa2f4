// Copyright the libvarnelo authors.

#include "time/sleep_skipping_clock.h"

#include <algorithm>
#include <memory>

namespace varnelo {

int64_t SleepSkippingClock::SteadyCoarseNanos() const {
  return Clock::SteadyCoarseNanos() + skipped_nanos_.load();
}

int64_t SleepSkippingClock::SteadyNanos() const {
  return Clock::SteadyNanos() + skipped_nanos_.load();
}

void SleepSkippingClock::SleepForNanos(int64_t nanos) noexcept {
  if (nanos <= 0) return;
  const int64_t slept = std::min(nanos, kRealNanosPerSleep);
  Clock::SleepForNanos(slept);
  if (nanos == slept) return;
  skipped_nanos_.fetch_add(nanos - slept);
  Clock::NotifyListeners();
}

ScopedSleepSkippingClock::ScopedSleepSkippingClock() {
  auto clock = std::make_unique<SleepSkippingClock>();
  clock_ = clock.get();
  replaced_ = Clock::Exchange(std::move(clock));
}

ScopedSleepSkippingClock::~ScopedSleepSkippingClock() {
  Clock::Restore(replaced_);
}

}  // namespace varnelo
