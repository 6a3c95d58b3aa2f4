// Copyright the libvarnelo authors.
//
// Sleeping that never throws and lasts the whole interval: a sleep that a
// signal interrupts goes on with the remaining time. Zero or negative
// amounts return at once. The sleep is the installed clock's
// (Clock::SleepForNanos): a FakeClock installed to step sleeps moves its
// time by the interval instead.
//
// Thread-safety: may be called from any thread.

#ifndef VARNELO_TIME_SLEEP_H_
#define VARNELO_TIME_SLEEP_H_

#include <cstdint>

namespace varnelo {

void SleepForMicroseconds(int64_t microseconds) noexcept;
void SleepForMilliseconds(int64_t milliseconds) noexcept;
void SleepForSeconds(int64_t seconds) noexcept;

}  // namespace varnelo

#endif  // VARNELO_TIME_SLEEP_H_
