// Copyright the libvarnelo authors.
//
// The real clock, except that a sleep lasts at most kRealNanosPerSleep:
// it moves the steady readings on by the rest of its length and returns.
// For tests of code that backs off for seconds against services that run
// in real time: the back-off's deadlines and the timers due meanwhile see
// the whole time pass, the test does not wait it out, and a pause that
// gives a peer time to answer (or another thread time to run) still gives
// it a little.
//
//   ScopedSleepSkippingClock skipping;
//   SleepForSeconds(3);   // returns after 0.1 s; the steady readings
//                         // moved on by 3 s
//
// Only the steady readings move on: wall-clock readings stay the real ones,
// which peers and their leases compare with their own. Sleeps of several
// threads add up.
//
// Thread-safety: readings and sleeps may run on any thread (one atomic
// word). Installing and removing the clock follows Clock::Exchange.

#ifndef VARNELO_TIME_SLEEP_SKIPPING_CLOCK_H_
#define VARNELO_TIME_SLEEP_SKIPPING_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "time/clock.h"

namespace varnelo {

class SleepSkippingClock : public Clock {
 public:
  static constexpr int64_t kRealNanosPerSleep = 100 * kNanosPerMillisecond;

  SleepSkippingClock() = default;

  int64_t SteadyCoarseNanos() const override;
  int64_t SteadyNanos() const override;
  void SleepForNanos(int64_t nanos) noexcept override;

  // What the sleeps skipped so far (their lengths beyond what they slept),
  // in nanoseconds.
  int64_t SkippedNanos() const { return skipped_nanos_.load(); }

 private:
  std::atomic<int64_t> skipped_nanos_{0};
};

// Installs a SleepSkippingClock for its lifetime, then the clock it
// replaced again.
class ScopedSleepSkippingClock {
 public:
  ScopedSleepSkippingClock();
  ~ScopedSleepSkippingClock();

  ScopedSleepSkippingClock(const ScopedSleepSkippingClock&) = delete;
  ScopedSleepSkippingClock& operator=(const ScopedSleepSkippingClock&) = delete;

  const SleepSkippingClock& clock() const { return *clock_; }

 private:
  SleepSkippingClock* clock_;  // kept alive by the clock holder
  Clock* replaced_;
};

}  // namespace varnelo

#endif  // VARNELO_TIME_SLEEP_SKIPPING_CLOCK_H_
