// Copyright the libvarnelo authors.
//
// The process-wide clock. Every time reading of the library goes through
// Clock::Get(), so that tests can replace it with a FakeClock.
//
// Nanosecond readings use the precise kernel clocks; millisecond and second
// readings use the coarse kernel clocks (much cheaper) when these resolve
// to 1 ms or better, and the precise ones otherwise.
//
//   int64_t started = Clock::Get()->NowSteadyMillis();
//
// Thread-safety: readings are safe from any thread and neither lock nor
// allocate. Replacing the clock (ResetClock, FakeClock::Install and
// FakeClock::Shutdown) is not synchronised with readers: it runs only while
// no other thread reads the clock, and nobody keeps the pointer of
// Clock::Get() across a replacement.

#ifndef VARNELO_TIME_CLOCK_H_
#define VARNELO_TIME_CLOCK_H_

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace varnelo {

class Clock {
 public:
  // A clock in the standard library's sense over SteadyCoarseNanos() of the
  // installed clock, for layers that keep standard time points.
  struct steady_coarse_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<steady_coarse_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
      return time_point(duration(Get()->SteadyCoarseNanos()));
    }
  };

  // Probes the coarse clock's resolution (see IsCoarseResolutionUsable).
  Clock();
  virtual ~Clock() = default;

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The installed clock; never null.
  static Clock* Get();
  // Installs clock (not null) and returns the one it replaces.
  static std::unique_ptr<Clock> Exchange(std::unique_ptr<Clock> clock);

  // True when a coarse-clock resolution of `resolution` is fine enough for
  // millisecond readings: at most 1 ms.
  static bool IsCoarseResolutionUsable(const struct timespec& resolution);

  bool UsesCoarseClocks() const { return coarse_; }

  // Raw readings in nanoseconds (seconds * 10^9 + nanoseconds).
  virtual int64_t SteadyCoarseNanos() const;
  virtual int64_t SteadyNanos() const;
  virtual int64_t RealtimeCoarseNanos() const;
  virtual int64_t RealtimeNanos() const;

  int64_t NowRealtimeNanos() const { return RealtimeNanos(); }
  int64_t NowRealtimeMillis() const { return RealtimeCoarseNanos() / 1000000; }
  int64_t NowRealtimeSeconds() const {
    return RealtimeCoarseNanos() / 1000000000;
  }
  int64_t NowSteadyNanos() const { return SteadyNanos(); }
  int64_t NowSteadyMillis() const { return SteadyCoarseNanos() / 1000000; }
  int64_t NowSteadySeconds() const { return SteadyCoarseNanos() / 1000000000; }

  // Wall-clock nanoseconds of a monotonic time stamp; the monotonic clock
  // is read before the wall clock.
  int64_t SteadyToRealtimeNanos(int64_t steady_nanos) const;
  int64_t SteadyCoarseToRealtimeCoarseNanos(int64_t steady_coarse_nanos) const;
  int64_t SteadyToRealtimeCoarseNanos(int64_t steady_nanos) const;

 protected:
  // For clocks that decide about the coarse readings themselves.
  explicit Clock(bool coarse) : coarse_(coarse) {}

 private:
  const bool coarse_;
};

// Installs a new plain Clock and destroys the one it replaced.
void ResetClock();

}  // namespace varnelo

#endif  // VARNELO_TIME_CLOCK_H_
