// Copyright the libvarnelo authors.

#include "time/sleep.h"

#include <limits>

#include "time/clock.h"

namespace varnelo {
namespace {

// Sleeps `amount` units of `nanos_per_unit` on the installed clock; an
// amount too large for nanoseconds sleeps the longest interval they hold.
void SleepOnClock(int64_t amount, int64_t nanos_per_unit) {
  if (amount <= 0) return;
  constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
  const int64_t nanos =
      amount > kMaxNanos / nanos_per_unit ? kMaxNanos : amount * nanos_per_unit;
  Clock::Get()->SleepForNanos(nanos);
}

}  // namespace

void SleepForMicroseconds(int64_t microseconds) noexcept {
  SleepOnClock(microseconds, 1000);
}

void SleepForMilliseconds(int64_t milliseconds) noexcept {
  SleepOnClock(milliseconds, kNanosPerMillisecond);
}

void SleepForSeconds(int64_t seconds) noexcept {
  SleepOnClock(seconds, kNanosPerSecond);
}

}  // namespace varnelo
