// Copyright the libvarnelo authors.

#include "time/clock.h"

#include <atomic>

#include "base/log.h"

namespace varnelo {
namespace {

int64_t ReadClock(clockid_t clock_id) {
  struct timespec now;
  clock_gettime(clock_id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ProbeCoarseClocks() {
  struct timespec resolution;
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) {
    return false;
  }
  return Clock::IsCoarseResolutionUsable(resolution);
}

// The installed clock. Made on first use, so that static initialisers of
// other units can read the time, and never destroyed, so that destructors
// running at exit can too. Unlike the other process-wide objects it is no
// NoDestructor: the slot owns what it holds, and Exchange hands that
// ownership on (a test's FakeClock takes the system clock and gives it
// back).
std::atomic<Clock*>& InstalledClock() {
  static std::atomic<Clock*> installed{new Clock()};
  return installed;
}

// Made while the library loads, so that the probe of the coarse clocks
// (system calls) is not paid by the first reading on some data path.
[[maybe_unused]] Clock* const g_clock_at_load = Clock::Get();

}  // namespace

Clock::Clock() : coarse_(ProbeCoarseClocks()) {}

Clock* Clock::Get() { return InstalledClock().load(std::memory_order_acquire); }

std::unique_ptr<Clock> Clock::Exchange(std::unique_ptr<Clock> clock) {
  VN_CHECK(clock != nullptr) << "cannot install a null clock";
  return std::unique_ptr<Clock>(
      InstalledClock().exchange(clock.release(), std::memory_order_acq_rel));
}

bool Clock::IsCoarseResolutionUsable(const struct timespec& resolution) {
  return resolution.tv_sec == 0 && resolution.tv_nsec <= 1000000;
}

int64_t Clock::SteadyCoarseNanos() const {
  return ReadClock(coarse_ ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC);
}

int64_t Clock::SteadyNanos() const { return ReadClock(CLOCK_MONOTONIC); }

int64_t Clock::RealtimeCoarseNanos() const {
  return ReadClock(coarse_ ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME);
}

int64_t Clock::RealtimeNanos() const { return ReadClock(CLOCK_REALTIME); }

int64_t Clock::SteadyToRealtimeNanos(int64_t steady_nanos) const {
  const int64_t steady_now = SteadyNanos();
  return steady_nanos - steady_now + RealtimeNanos();
}

int64_t Clock::SteadyCoarseToRealtimeCoarseNanos(
    int64_t steady_coarse_nanos) const {
  const int64_t steady_now = SteadyCoarseNanos();
  return RealtimeCoarseNanos() - (steady_now - steady_coarse_nanos);
}

int64_t Clock::SteadyToRealtimeCoarseNanos(int64_t steady_nanos) const {
  const int64_t steady_now = SteadyNanos();
  return RealtimeCoarseNanos() - (steady_now - steady_nanos);
}

void ResetClock() { Clock::Exchange(std::make_unique<Clock>()); }

}  // namespace varnelo
