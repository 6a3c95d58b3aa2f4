// Copyright the libvarnelo authors.
//
// A settable clock for tests. While installed, all four raw readings return
// the set time (milliseconds, initially 0) in nanoseconds:
//
//   FakeClock::Install();
//   FakeClock::SetNowSeconds(2);   // NowSteadyMillis() == 2000
//   ...
//   FakeClock::Shutdown();         // the previous clock is back
//
// Setting the time tells the clock's listeners, so that a timer due at the
// new time runs without the test sleeping:
//
//   GetDefaultTimer()->Schedule(timer, 30);
//   FakeClock::SetNowMillis(30);   // the timer is handed to its pool
//
// Sleeps (time/sleep.h) sleep in real time unless the clock was installed
// with Sleeps::kStepTime: a sleep then moves the set time on by its length,
// so that a test of a back-off of seconds neither waits them out nor
// needs a thread to step the time:
//
//   FakeClock::Install(FakeClock::Sleeps::kStepTime);
//   SleepForSeconds(3);            // NowSteadyMillis() == 3000 at once
//
// Thread-safety: readings, the setters and sleeps may run on any thread
// (one atomic word). Install and Shutdown replace the global clock and
// follow the rules of Clock::Exchange: threads may read the clock meanwhile.

#ifndef VARNELO_TIME_FAKE_CLOCK_H_
#define VARNELO_TIME_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "time/clock.h"

namespace varnelo {

class FakeClock : public Clock {
 public:
  ~FakeClock() override;

  // What a sleep does while the FakeClock is installed.
  enum class Sleeps {
    // It lasts its interval in real time; the set time stays.
    kReal,
    // It moves the set time on by the interval (whole milliseconds, rounded
    // up), tells the listeners, and lasts at most kSteppedSleepRealNanos of
    // real time: a loop that polls another thread leaves it the processor.
    // Sleeps of several threads add up.
    kStepTime,
  };
  static constexpr int64_t kSteppedSleepRealNanos = 1000000;

  // Installs a FakeClock set to 0 that keeps the clock it replaces.
  static void Install(Sleeps sleeps = Sleeps::kReal);
  // Both require an installed FakeClock (an internal check otherwise).
  static void SetNowSeconds(int64_t seconds);
  static void SetNowMillis(int64_t millis);
  // Puts the replaced clock back; the installed clock must be a FakeClock
  // (an internal check otherwise). The FakeClock stays alive, unused, as
  // every replaced clock does (see Clock::Exchange).
  static void Shutdown();

  int64_t SteadyCoarseNanos() const override { return Nanos(); }
  int64_t SteadyNanos() const override { return Nanos(); }
  int64_t RealtimeCoarseNanos() const override { return Nanos(); }
  int64_t RealtimeNanos() const override { return Nanos(); }
  void SleepForNanos(int64_t nanos) noexcept override;

 private:
  explicit FakeClock(Sleeps sleeps);

  static FakeClock* Installed();
  int64_t Nanos() const { return now_ms_.load() * 1000000; }

  // Kept alive by the clock holder, which owns every installed clock.
  Clock* replaced_clock_ = nullptr;
  const Sleeps sleeps_;
  std::atomic<int64_t> now_ms_{0};
};

}  // namespace varnelo

#endif  // VARNELO_TIME_FAKE_CLOCK_H_
