// Copyright the libvarnelo authors.

#include "time/clock.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/no_destructor.h"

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

// The installed clock and every clock installed before it. Made on first
// use, so that static initialisers of other units can read the time, and
// never destroyed, so that destructors running at exit can too. A replaced
// clock is kept, not destroyed: Get() hands out a plain pointer without a
// lock, and a thread may still be inside a reading on it.
struct ClockHolder {
  ClockHolder() : installed(new Clock()) {
    kept.emplace_back(installed.load());
  }

  std::atomic<Clock*> installed;
  std::mutex mutex;
  std::vector<std::unique_ptr<Clock>> kept;  // guarded by mutex
  std::vector<Clock::Listener*> listeners;   // guarded by mutex
};

ClockHolder& Holder() {
  static NoDestructor<ClockHolder> holder;
  return *holder;
}

bool IsKeptUnmutexed(const ClockHolder& holder, const Clock* clock) {
  return std::any_of(holder.kept.begin(), holder.kept.end(),
                     [clock](const std::unique_ptr<Clock>& kept) {
                       return kept.get() == clock;
                     });
}

void NotifyUnmutexed(const ClockHolder& holder) {
  for (Clock::Listener* listener : holder.listeners) listener->OnClockChanged();
}

// Made while the library loads, so that the probe of the coarse clocks
// (system calls) is not paid by the first reading on some data path.
[[maybe_unused]] Clock* const g_clock_at_load = Clock::Get();

}  // namespace

Clock::Clock() : coarse_(ProbeCoarseClocks()) {}

Clock* Clock::Get() {
  return Holder().installed.load(std::memory_order_acquire);
}

Clock* Clock::Exchange(std::unique_ptr<Clock> clock) {
  VN_CHECK(clock != nullptr) << "cannot install a null clock";
  ClockHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  Clock* raw = clock.get();
  holder.kept.push_back(std::move(clock));
  Clock* replaced = holder.installed.exchange(raw, std::memory_order_acq_rel);
  NotifyUnmutexed(holder);
  return replaced;
}

Clock* Clock::Restore(Clock* clock) {
  ClockHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  VN_CHECK(clock != nullptr && IsKeptUnmutexed(holder, clock))
      << "cannot restore a clock that was never installed: "
      << static_cast<void*>(clock);
  Clock* replaced = holder.installed.exchange(clock, std::memory_order_acq_rel);
  NotifyUnmutexed(holder);
  return replaced;
}

void Clock::AddListener(Listener* listener) {
  ClockHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  VN_CHECK(listener != nullptr &&
           std::find(holder.listeners.begin(), holder.listeners.end(),
                     listener) == holder.listeners.end())
      << "clock listener null or added twice";
  holder.listeners.push_back(listener);
}

void Clock::RemoveListener(Listener* listener) {
  ClockHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.listeners.erase(
      std::remove(holder.listeners.begin(), holder.listeners.end(), listener),
      holder.listeners.end());
}

void Clock::NotifyListeners() {
  ClockHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  NotifyUnmutexed(holder);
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

void Clock::SleepForNanos(int64_t nanos) noexcept {
  if (nanos <= 0) return;
  struct timespec remaining;
  remaining.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  remaining.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  // The kernel writes the time left into the same structure on EINTR.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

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
