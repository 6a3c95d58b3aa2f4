// Copyright the libvarnelo authors.

#include "net/clock_timer.h"

#include <atomic>

#include "base/no_destructor.h"

namespace varnelo::rpc {
namespace {

// Hears every replacement and setting of the installed clock.
class JumpWatch : public Clock::Listener {
 public:
  JumpWatch() { Clock::AddListener(this); }
  void OnClockChanged() override {
    jumped_.store(true, std::memory_order_relaxed);
  }
  bool jumped() const { return jumped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> jumped_{false};
};

JumpWatch& Watch() {
  static NoDestructor<JumpWatch> watch;
  return *watch;
}

// Listening from the moment the library loads, before a test can install
// a clock.
[[maybe_unused]] const bool kWatchingFromLoad = (Watch(), true);

}  // namespace

bool ClockMayJump() { return Watch().jumped(); }

ClockTimer::time_point ClockTimerExpiryAfter(int64_t interval_ns) {
  using TimePoint = ClockTimer::time_point;
  const TimePoint now = ClockTimer::clock_type::now();
  if (interval_ns <= 0) return now;
  if (interval_ns > (TimePoint::max() - now).count()) return TimePoint::max();
  return now + ClockTimer::duration(interval_ns);
}

}  // namespace varnelo::rpc
