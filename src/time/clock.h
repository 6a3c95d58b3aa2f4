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
// allocate. The clock may be replaced (ResetClock, FakeClock::Install and
// FakeClock::Shutdown) while other threads read it: a clock once installed
// is never destroyed, so a reading that started on the replaced clock ends
// on it. Readers that wait for a reading to reach some value (the timer
// wheel) register a Clock::Listener to hear when readings jump.
//
// Sleeps go through the installed clock too (SleepForNanos, which the
// functions of time/sleep.h call), so that a test's clock (FakeClock,
// SleepSkippingClock) can step the time a back-off waits instead of
// letting the test wait it out.

#ifndef VARNELO_TIME_CLOCK_H_
#define VARNELO_TIME_CLOCK_H_

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace varnelo {

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerMillisecond = 1000000;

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

  // Told when readings of the installed clock jump rather than run: the
  // clock was replaced or a FakeClock was set. Whoever sleeps until a
  // reading reaches some value listens, so that it looks again.
  class Listener {
   public:
    // Runs on the thread that changed the clock, with the listeners'
    // lock held: it must not add or remove listeners nor change the clock.
    virtual void OnClockChanged() = 0;

   protected:
    ~Listener() = default;
  };

  // The installed clock; never null.
  static Clock* Get();
  // Installs clock (not null) and returns the one it replaces. The
  // replaced clock stays alive until the process ends, as every clock
  // installed once does: another thread may be halfway through a reading
  // on it. (Tests replace the clock a few hundred times at most; the
  // library itself never does.)
  static Clock* Exchange(std::unique_ptr<Clock> clock);
  // Installs again a clock that an earlier Exchange installed (an internal
  // check otherwise) and returns the one it replaces.
  static Clock* Restore(Clock* clock);

  // Adds a listener (not null, not added yet) that must stay alive until
  // RemoveListener; once RemoveListener returns, it is not called again.
  static void AddListener(Listener* listener);
  static void RemoveListener(Listener* listener);
  // Tells every listener that the readings jumped.
  static void NotifyListeners();

  // True when a coarse-clock resolution of `resolution` is fine enough for
  // millisecond readings: at most 1 ms.
  static bool IsCoarseResolutionUsable(const struct timespec& resolution);

  bool UsesCoarseClocks() const { return coarse_; }

  // Raw readings in nanoseconds (seconds * 10^9 + nanoseconds).
  virtual int64_t SteadyCoarseNanos() const;
  virtual int64_t SteadyNanos() const;
  virtual int64_t RealtimeCoarseNanos() const;
  virtual int64_t RealtimeNanos() const;

  // Sleeps `nanos` (returns at once when zero or negative). The plain clock
  // sleeps the whole interval in the kernel: a sleep that a signal
  // interrupts goes on with the time left. Never throws.
  virtual void SleepForNanos(int64_t nanos) noexcept;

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

// Installs a new plain Clock; the replaced one stays alive (see Exchange).
void ResetClock();

}  // namespace varnelo

#endif  // VARNELO_TIME_CLOCK_H_
